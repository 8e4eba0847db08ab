// The allow-list of update asset URLs written on Node's WHATWG URL, as the oracle
// of the service's own. Usage: node allowlist_oracle.js HOST CASES.json
// Prints one line per case: "ok ", the accepted file name (percent-encoded ASCII),
// a blank and the URL's serialisation (href), or "no".
const fs = require("fs");
const [host, file] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(file, "utf8"));

function singleFileName(t) {
  return t !== "" && t !== "." && t !== ".." && !/[\/\\:]/.test(t);
}

function allowed(text) {
  let u;
  try {
    u = new URL(text);
  } catch (e) {
    return null;
  }
  if (!text.startsWith(`https://${host}/`)) return null;
  if (u.protocol !== "https:" || u.hostname !== host) return null;
  if (u.username !== "" || u.password !== "" || u.port !== "") return null;
  // A query or a fragment, even an empty one, shows as "?" or "#" in href.
  if (u.search !== "" || u.hash !== "" || u.href.includes("?") || u.href.includes("#")) return null;
  const p = u.pathname;
  if (!p.startsWith("/")) return null;
  const pieces = p.slice(1).split("/");
  if (pieces.length !== 6) return null;
  if (pieces[0] !== "zandorix" || pieces[1] !== "zandorix" || pieces[2] !== "releases" ||
      pieces[3] !== "download" || pieces[4] === "" || !singleFileName(pieces[5]))
    return null;
  return `${pieces[5]} ${u.href}`;
}

for (const c of cases) {
  const answer = allowed(c);
  process.stdout.write(answer === null ? "no\n" : `ok ${answer}\n`);
}
