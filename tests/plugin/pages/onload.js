// Run with the element's parameters onload=onPluginLoad and windowless=true: the browser lists
// the plug-in in its database, and the page's function gets the element's scripting object once.
// The plug-in asks for a window anyway and leaves mouse events to the browser.
host.wait();
var calls = [];
function onPluginLoad(api) {
  var call = { version: api.version, created: api.create(), args: arguments.length };
  // Opened through the argument, the element answers: they are one scripting object.
  call.listed = plugin.get_list_info_size();
  calls.push(call);
  host.done();
}

assert.equal(host.pluginName, "ZybPlugin");
assert.equal(host.mimeType, "application/x-zybplugin");
// QtWebKit keeps the MIME list's description in lower case.
assert.ok(/^application\/x-zybplugin::Zybware .+ \(version 2\.0\.6\);$/i.test(host.mimeDescription), host.mimeDescription);
assert.ok(/^Zybware .+ \(version 2\.0\.6\)$/.test(host.pluginDescription), host.pluginDescription);
assert.equal(host.pluginDescription.toLowerCase(),
             host.mimeDescription.slice("application/x-zybplugin::".length, -1).toLowerCase());
if (host.pluginFile !== undefined) assert.equal(host.pluginFile, TEST.pluginPath.split("/").pop());
if (host.mouse) {
  assert.equal(host.windowless(), false, "a windowed instance although the page asked otherwise");
  eachCase(["down", "up", "move"], function (kind) {
    assert.equal(host.mouse(kind, 5, 7, 1), false, kind + " is not consumed");
  });
}
assert.equal(plugin.get_list_info_size(), -7, "not created before onload");

host.atEnd(function () {
  assert.equal(calls.length, 1, "onload calls");
  assert.equal(calls[0].version, "2.0.6.0");
  assert.equal(calls[0].created, 0, "the argument works");
  assert.equal(calls[0].listed, 2, "the argument is the element's scripting object");
  assert.equal(calls[0].args, 1);
});
