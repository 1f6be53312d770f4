// Calls to the worker. State changes carry the page's request token; a
// refusal becomes an ApiError with the worker's own words.

const TOKEN = document.querySelector('meta[name="kelo-csrf"]')?.content || "";

export class ApiError extends Error {
  constructor(message, status, conflict) {
    super(message);
    this.status = status;
    this.conflict = conflict;
  }
}

function detailText(data, status) {
  const detail = data && typeof data === "object" ? data.detail : undefined;
  if (typeof detail === "string" && detail) return detail;
  if (Array.isArray(detail) && detail.length) {
    return detail.map((d) => (d && typeof d.msg === "string" ? d.msg : "")).filter(Boolean).join(" ") || "HTTP " + status;
  }
  return "HTTP " + status;
}

async function readReply(res) {
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch (_) {
    return res.ok ? null : { detail: text.trim() || undefined };
  }
}

/** Calls the worker; state changes carry the request token. Failures throw ApiError. */
export async function api(method, path, body) {
  const init = { method, headers: {}, cache: "no-store" };
  if (method !== "GET") init.headers["x-kelo-csrf"] = TOKEN;
  if (body instanceof FormData) init.body = body;
  else if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (_) {
    throw new ApiError("The local video worker did not answer. Check that KELO is running.", 0, "");
  }
  const data = await readReply(res);
  if (!res.ok) throw new ApiError(detailText(data, res.status), res.status, res.headers.get("X-Kelo-Conflict") || "");
  return data;
}

/** Sends a form with upload progress (0–100) reported as it goes. */
export function upload(path, form, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    xhr.setRequestHeader("x-kelo-csrf", TOKEN);
    xhr.responseType = "text";
    xhr.upload.addEventListener("progress", (e) => {
      if (e.lengthComputable) onProgress(Math.min(100, Math.round((e.loaded / e.total) * 100)));
    });
    xhr.addEventListener("load", () => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch (_) { /* plain text refusal */ }
      if (xhr.status >= 200 && xhr.status < 300) resolve(data);
      else reject(new ApiError(detailText(data || { detail: xhr.responseText.trim() || undefined }, xhr.status), xhr.status, xhr.getResponseHeader("X-Kelo-Conflict") || ""));
    });
    xhr.addEventListener("error", () => reject(new ApiError("The upload stopped. Check that KELO is running and try again.", 0, "")));
    xhr.send(form);
  });
}
