// Answers in Markdown become element records: safe structure, text as text.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as M from "../../../desktop/web/markdown.js";

// A compact markup form of the records: text is escaped as a page would show
// it, so raw HTML in an answer appears as "&lt;img …". Only the attributes
// that carry meaning are shown; link attributes are checked apart.
const SHOWN = ["href", "start", "class"];
function html(nodes) {
  return nodes.map((n) => {
    if (typeof n === "string") return n.replace(/&/g, "&amp;").replace(/</g, "&lt;");
    const attrs = SHOWN.filter((k) => k in n.attrs).map((k) => ` ${k}="${n.attrs[k]}"`).join("");
    if (n.tag === "br" || n.tag === "hr") return `<${n.tag}${attrs}>`;
    return `<${n.tag}${attrs}>${html(n.children)}</${n.tag}>`;
  }).join("");
}
const show = (text) => html(M.tree(text));

test("model text stays text, and only web links to a named host become links", () => {
  const cases = [
    ["plain <b>tags</b> & 'quotes'", "<p>plain &lt;b>tags&lt;/b> &amp; 'quotes'</p>"],
    ["<img src=x onerror=alert(1)>", '<p class="raw">&lt;img src=x onerror=alert(1)></p>'],
    ["hi <img src=x onerror=alert(1)> there", "<p>hi &lt;img src=x onerror=alert(1)> there</p>"],
    ["<script>alert(1)</script>\n\nafter", '<p class="raw">&lt;script>alert(1)&lt;/script></p><p>after</p>'],
    ["see [docs](https://example.com/a?b=1)", '<p>see <a href="https://example.com/a?b=1">docs</a></p>'],
    ["[x](javascript:alert%281%29)", "<p>[x](javascript:alert%281%29)</p>"],
    ["[x](JaVaScRiPt:alert(1))", "<p>[x](JaVaScRiPt:alert(1))</p>"],
    ["[x](<javascript:alert(1)>)", "<p>[x](&lt;javascript:alert(1)>)</p>"],
    ["[x](http://user:pw@example.com/)", "<p>[x](http://user:pw@example.com/)</p>"],
    ["[x](ftp://example.com/)", "<p>[x](ftp://example.com/)</p>"],
    ["[x](//example.com/) [y](/local) [z](https:)", "<p>[x](//example.com/) [y](/local) [z](https:)</p>"],
    ["[x](data:text/html,hi)", "<p>[x](data:text/html,hi)</p>"],
    ["[x](not a url)", "<p>[x](not a url)</p>"],
    ["**cite [1](https://e.com/)**", '<p><strong>cite <a href="https://e.com/">1</a></strong></p>'],
    ["a <https://e.com/x> b", '<p>a <a href="https://e.com/x">https://e.com/x</a> b</p>'],
    ["mail me@example.com", "<p>mail me@example.com</p>"],
    ["[](https://e.com/)", '<p><a href="https://e.com/">https://e.com/</a></p>'],
    ["![a cat](https://e.com/c.png) ![x](javascript:x)", '<p><a href="https://e.com/c.png">a cat</a> ![x](javascript:x)</p>'],
    ["[**bold** label](https://e.com/)", '<p><a href="https://e.com/"><strong>bold</strong> label</a></p>'],
  ];
  for (const [input, want] of cases) assert.equal(show(input), want, input);
});

test("Markdown structure becomes the matching elements", () => {
  const cases = [
    ["**a** and *b*, ~~c~~ and `<d>`", "<p><strong>a</strong> and <em>b</em>, <del>c</del> and <code>&lt;d></code></p>"],
    ["a **b** c **un", "<p>a <strong>b</strong> c **un</p>"],
    ["AT&amp;T &lt;3 \\*not em\\*", "<p>AT&amp;T &lt;3 *not em*</p>"],
    ["line one\nline two", "<p>line one<br>line two</p>"],
    ["# One\n## Two\n### Three\n#### Four\n###### Six", "<h3>One</h3><h4>Two</h4><h5>Three</h5><h6>Four</h6><h6>Six</h6>"],
    ["- a\n  - b\n    - c\n- d", "<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li><li>d</li></ul>"],
    ["3. x\n4. y", '<ol start="3"><li>x</li><li>y</li></ol>'],
    ["1. x\n\n2. y", "<ol><li><p>x</p></li><li><p>y</p></li></ol>"],
    ["- [ ] to do\n- [x] done", "<ul><li>☐ to do</li><li>☑ done</li></ul>"],
    ["> quoted **line**\n> more", "<blockquote><p>quoted <strong>line</strong><br>more</p></blockquote>"],
    ["a\n\n---\n\nb", "<p>a</p><hr><p>b</p>"],
    ["| Day | Views |\n|:--|--:|\n| Mon | 1 |", '<div class="table-wrap"><table><thead><tr><th class="align-left">Day</th>' +
      '<th class="align-right">Views</th></tr></thead><tbody><tr><td class="align-left">Mon</td><td class="align-right">1</td>' +
      "</tr></tbody></table></div>"],
    ["Sources:\n1. [The study](https://e.org/s)", '<p>Sources:</p><ol><li><a href="https://e.org/s">The study</a></li></ol>'],
    ["", ""],
  ];
  for (const [input, want] of cases) assert.equal(show(input), want, input);
});

test("fenced code keeps its text exactly and names a plain language tag", () => {
  const code = (text) => {
    const [b] = M.tree(text);
    assert.equal(b.attrs.class, "code-block");
    const [head, pre] = b.children;
    assert.equal(head.children[1].attrs["data-action"], "copy-code");
    return [head.children[0].children[0], pre.children[0].children[0]];
  };
  const cases = [
    ["```python\nprint('<b>&amp;')\n```", ["python", "print('<b>&amp;')"]],
    ["```\n<script>x</script>\n```", ["code", "<script>x</script>"]],
    ["```c++ {linenos}\nint x;\n```", ["c++", "int x;"]],
    ["```<img src=x>\ny\n```", ["code", "y"]],
    ["```js\nunclosed", ["js", "unclosed"]],
    ["    indented\n    code", ["code", "indented\ncode"]],
  ];
  for (const [input, want] of cases) assert.deepEqual(code(input), want, input);
});

test("every record uses the known tags and attributes, and links open outside", () => {
  const text = "# H\n- [a](https://e.com/a \"t\")\n\n| x |\n|---|\n| `y` |\n\n> q\n\n```\nz\n```\n\n<div onclick=x>raw</div>";
  const seen = [];
  const walk = (nodes) => {
    for (const n of nodes) {
      if (typeof n === "string") continue;
      assert.ok(M.TAGS.has(n.tag), n.tag);
      for (const k of Object.keys(n.attrs)) assert.ok(M.ATTRIBUTES.has(k), k);
      seen.push(n);
      walk(n.children);
    }
  };
  walk(M.tree(text));
  const link = seen.find((n) => n.tag === "a");
  assert.deepEqual(link.attrs, { href: "https://e.com/a", target: "_blank", rel: "noopener noreferrer", title: "t" });
  assert.ok(!seen.some((n) => "onclick" in n.attrs));
});
