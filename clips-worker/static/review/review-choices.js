// The person's choices in the publishing review, one block per platform:
// the privacy each platform offers (TikTok's with nothing chosen in advance),
// and TikTok's interaction settings, commercial disclosure and the consent
// sentence that goes with it. Every text comes from the prepared package and
// reaches the page as text only.

import { h, platformName } from "./dom.js";

const INTERACTIONS = [
  ["comment", "Allow comments"],
  ["duet", "Allow duets"],
  ["stitch", "Allow stitches"],
];
const TURNED_OFF = "Turned off in this account's TikTok settings.";
const PICK = "Choose who can see this post";
const NEED_DISCLOSURE = "You need to indicate if your content promotes yourself, a third party, or both.";
const BRANDED_PRIVATE = "Branded content visibility cannot be set to private.";

/** The key of the consent sentence and label for a disclosure. */
export function commercialCase(yourBrand, branded) {
  if (yourBrand && branded) return "both";
  if (branded) return "branded_content";
  return yourBrand ? "your_brand" : "none";
}

function notes(post) {
  const list = Array.isArray(post.notes) ? post.notes : [];
  return list.map((text) => h("p", { class: "notice", role: "note", text: String(text) }));
}

function options(post) {
  return (Array.isArray(post.privacy_options) ? post.privacy_options : [])
    .filter((o) => o && typeof o.value === "string")
    .map((o) => ({ value: o.value, label: String(o.label || o.value) }));
}

// YouTube: one of its visibilities, the proposed one chosen; Reels: public, shown.
function simpleBlock(post, changed) {
  const platform = String(post.platform);
  const offered = options(post);
  const name = platformName(platform);
  let chosen = String(post.visibility || "");
  let body;
  if (offered.length > 1) {
    body = h("div", { role: "radiogroup", "aria-label": name + " visibility" },
      offered.map((o) => h("label", { class: "check" },
        h("input", {
          type: "radio", name: "review-privacy-" + platform, id: "review-privacy-" + platform + "-" + o.value,
          value: o.value, checked: o.value === chosen,
          onchange: (e) => { chosen = e.currentTarget.value; changed(); },
        }), " ", o.label)));
  } else {
    body = h("p", { class: "muted", text: "Visibility: " + (offered[0] ? offered[0].label : chosen) });
  }
  return {
    element: h("fieldset", { class: "storage", id: "review-choice-" + platform },
      h("legend", { text: name }), body, notes(post)),
    ready: () => Boolean(chosen),
    value: () => ({ privacy: chosen }),
  };
}

function tiktokBlock(post, changed) {
  const info = post.tiktok && typeof post.tiktok === "object" ? post.tiktok : {};
  const interactions = info.interactions && typeof info.interactions === "object" ? info.interactions : {};
  const consent = info.consent && typeof info.consent === "object" ? info.consent : {};
  const labels = info.labels && typeof info.labels === "object" ? info.labels : {};
  const privateLevel = String(info.private_level || "SELF_ONLY");

  const select = h("select", { id: "review-privacy-tiktok", "aria-label": "Who can see this TikTok post" },
    h("option", { value: "", text: PICK, disabled: true, selected: true }),
    options(post).map((o) => h("option", { value: o.value, text: o.label })));
  const boxes = {};
  const switches = INTERACTIONS.map(([name, text]) => {
    const off = Boolean(interactions[name] && interactions[name].disabled);
    boxes[name] = h("input", { type: "checkbox", id: "review-tiktok-" + name, disabled: off });
    return h("label", { class: "check" }, boxes[name], " ", text,
      off ? h("span", { class: "muted small", text: " · " + TURNED_OFF }) : null);
  });
  const disclose = h("input", { type: "checkbox", id: "review-tiktok-commercial" });
  const yourBrand = h("input", { type: "checkbox", id: "review-tiktok-your-brand" });
  const branded = h("input", { type: "checkbox", id: "review-tiktok-branded" });
  const disclosureHint = h("p", { class: "muted small", id: "review-tiktok-disclosure", "aria-live": "polite" });
  const choicesBox = h("div", { id: "review-tiktok-commercial-choices", hidden: true },
    h("label", { class: "check" }, yourBrand, " Your brand",
      h("span", { class: "muted small", text: " · You are promoting yourself or your own business." })),
    h("label", { class: "check" }, branded, " Branded content",
      h("span", { class: "muted small", text: " · You are promoting another brand or a third party." })),
    disclosureHint);
  const consentLine = h("p", { class: "muted small", id: "review-tiktok-consent" });

  function refresh() {
    const privacy = select.value;
    const promoting = disclose.checked;
    choicesBox.hidden = !promoting;
    if (!promoting) { yourBrand.checked = false; branded.checked = false; }
    // Branded content cannot be private: the two exclude each other.
    branded.disabled = privacy === privateLevel;
    if (branded.disabled) branded.checked = false;
    for (const option of select.options) {
      if (option.value === privateLevel) option.disabled = branded.checked;
    }
    const key = commercialCase(yourBrand.checked, branded.checked);
    disclosureHint.textContent = promoting && key === "none" ? NEED_DISCLOSURE
      : branded.disabled && promoting ? BRANDED_PRIVATE
      : String(labels[key] || "");
    consentLine.textContent = String(consent[key] || consent.none || "");
    changed();
  }
  for (const el of [select, disclose, yourBrand, branded]) el.addEventListener("change", refresh);
  for (const name of Object.keys(boxes)) boxes[name].addEventListener("change", changed);
  refresh();

  const creator = info.creator ? "Posting to TikTok as " + info.creator + "." : "";
  return {
    element: h("fieldset", { class: "storage", id: "review-choice-tiktok" },
      h("legend", { text: "TikTok" }),
      creator ? h("p", { class: "muted small", text: creator }) : null,
      h("label", { for: "review-privacy-tiktok", text: "Who can see this post" }), select,
      notes(post),
      switches,
      h("label", { class: "check" }, disclose, " Disclose commercial content",
        h("span", { class: "muted small", text: " · This post promotes a brand, a product or a service." })),
      choicesBox,
      consentLine),
    ready: () => Boolean(select.value)
      && (!disclose.checked || yourBrand.checked || branded.checked),
    value: () => ({
      privacy: select.value,
      tiktok: {
        allow_comment: boxes.comment.checked && !boxes.comment.disabled,
        allow_duet: boxes.duet.checked && !boxes.duet.disabled,
        allow_stitch: boxes.stitch.checked && !boxes.stitch.disabled,
        commercial: disclose.checked,
        your_brand: disclose.checked && yourBrand.checked,
        branded_content: disclose.checked && branded.checked,
        // The consent sentence is shown beside the confirmation: confirming agrees to it.
        music_confirmed: true,
      },
    }),
  };
}

/** The choice blocks for the platforms of these posts (one per platform). */
export function choiceBlocks(posts, changed) {
  const seen = new Map();
  for (const post of posts) {
    if (post && typeof post.platform === "string" && !seen.has(post.platform)) seen.set(post.platform, post);
  }
  const blocks = [...seen.values()].map((post) => [post.platform,
    post.platform === "tiktok" ? tiktokBlock(post, changed) : simpleBlock(post, changed)]);
  return {
    elements: blocks.map(([, block]) => block.element),
    ready: () => blocks.every(([, block]) => block.ready()),
    value: () => Object.fromEntries(blocks.map(([platform, block]) => [platform, block.value()])),
  };
}
