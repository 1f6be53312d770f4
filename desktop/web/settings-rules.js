// The words of the settings view: the readiness rows, the update line and
// the toast after an update check.

const PLATFORMS = [["youtube", "YouTube"], ["instagram", "Instagram"], ["facebook", "Facebook"], ["tiktok", "TikTok"]];
const LANGUAGES = ["en-US", "en-GB", "es-US", "es-ES", "fr-FR", "pt-BR", "de-DE"];

function openaiRow(configured, verified) {
  if (verified) return { line: "Verified", tag: "READY", tone: "ready" };
  if (configured) return { line: "Key saved — press Test connection", tag: "CHECK", tone: "warn" };
  return { line: "Waiting for your API key", tag: "SETUP", tone: "warn" };
}

// The social row from the clips status: its "connected" list and whether
// the studio runs.
function socialRow(status) {
  const connected = status && Array.isArray(status.connected) ? status.connected : [];
  const labels = PLATFORMS.filter(([name]) => connected.includes(name)).map(([, label]) => label);
  if (labels.length) return { line: "Connected: " + labels.join(", "), tag: "CONNECTED", tone: "ready" };
  if (status && status.running === true) return { line: "Connect your accounts in KELO Clips", tag: "SETUP", tone: "warn" };
  return { line: "Open KELO Clips to check your accounts", tag: "SETUP", tone: "warn" };
}

// The update line from the update report. The installed version is the
// one the local service reports.
function updateLine(report, installed) {
  const r = report || {};
  if (r.available === true) return "Update v" + r.latest + " available — " + (r.notes || "New release");
  if (r.error) return "Update check: " + r.error;
  const version = installed ? "Installed v" + installed : "Installed";
  const when = r.lastChecked ? new Date(r.lastChecked) : null;
  return version + (when && !isNaN(when) ? " — last checked " + when.toLocaleString() : " — checking online…");
}

function checkToast(report) {
  const r = report || {};
  if (r.available === true) return "Update available: " + r.latest;
  if (r.error) return "Update check failed";
  if (r.latest) return "KELO is up to date";
  return "No published update found";
}

export { PLATFORMS, LANGUAGES, openaiRow, socialRow, updateLine, checkToast };
