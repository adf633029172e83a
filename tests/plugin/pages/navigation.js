// QtWebKit only: the browser's own reload and navigation. Each visit of this page gets a new
// instance that works like the first; leaving for elsewhere.html (no plug-in) tears the
// instance down without moving the browser out of the folder the page put it in.
host.wait();
var visit = host.fetch("visit") || "first";
host.store("visits", (host.fetch("visits") ? host.fetch("visits") + "," : "") + visit);

assert.equal(plugin.get_list_info_size(), -7, visit + ": a new scripting object");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir, visit);
assert.equal(plugin.create(), 0, visit);
assert.equal(plugin.get_list_info_size(), 2, visit);
var signature = {};
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data: TEST.text }, 1, 0, 1, 4, signature), 0, visit);
assert.equal(plugin.verify(TEST.scope, signature, 4, { data: TEST.text }, 1, 0), 0, visit);

if (visit === "first") {
  host.store("visit", "reloaded");
  setTimeout(function () { location.reload(); }, 0);
} else if (visit === "reloaded") {
  host.store("visit", "back");
  assert.ok(host.chdir(TEST.workDir));
  setTimeout(function () { location.href = "elsewhere.html"; }, 0);
} else {
  print("visits: " + host.fetch("visits"));
  host.done();
}
