// The exact callback address a platform's developer app must list: KELO's own
// loopback address for YouTube and TikTok; for Facebook and Instagram the
// address saved in KELO's setup, or KELO's relay when none is saved.

export const RELAY_BASE = "https://kelo.app";

/** The address for `platform`, given its connection settings view (or null). */
export function callbackAddress(platform, view, origin) {
  const saved = view && Array.isArray(view.saved_fields) && view.saved_fields.includes("redirect_uri");
  if (platform === "instagram" || platform === "facebook") {
    return saved && typeof view.callback === "string" ? view.callback : RELAY_BASE + "/api/" + platform + "-callback";
  }
  if (view && typeof view.callback === "string" && view.callback) return view.callback;
  return origin + "/api/oauth/" + platform + "/callback";
}
