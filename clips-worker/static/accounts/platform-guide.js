// Fills a platform guide's callback address with the exact one KELO uses.
import { callbackAddress } from "./callback.js";

const target = document.getElementById("guide-callback");
const platform = target ? target.dataset.platform : "";

async function fill() {
  let view = null;
  try {
    const reply = await fetch("/api/connections/" + encodeURIComponent(platform), { headers: { Accept: "application/json" } });
    if (reply.ok) view = await reply.json();
  } catch (_) {
    view = null;
  }
  target.textContent = callbackAddress(platform, view, location.origin);
}

if (target && /^[a-z]+$/.test(platform)) fill();
