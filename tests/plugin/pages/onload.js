// Run with --param onload=onPluginLoad --param windowless=true: the page's function gets the
// scripting object; the plug-in asks for a window anyway and leaves mouse events to the browser.
var calls = [];
function onPluginLoad(api) {
  calls.push({ same: api === plugin, version: api.version, created: api.create(), args: arguments.length });
}

assert.equal(host.pluginName, "ZybPlugin");
assert.equal(host.mimeType, "application/x-zybplugin");
assert.ok(/^application\/x-zybplugin::Zybware .+ \(version 2\.0\.6\);$/.test(host.mimeDescription), host.mimeDescription);
assert.equal(host.pluginDescription, host.mimeDescription.slice("application/x-zybplugin::".length, -1));
assert.equal(host.windowless(), false, "a windowed instance although the page asked otherwise");
eachCase(["down", "up", "move"], function (kind) {
  assert.equal(host.mouse(kind, 5, 7, 1), false, kind + " is not consumed");
});

host.atEnd(function () {
  assert.equal(calls.length, 1, "onload calls");
  assert.ok(calls[0].same, "the argument is the scripting object");
  assert.equal(calls[0].version, "2.0.6.0");
  assert.equal(calls[0].created, 0, "the argument works");
  assert.equal(calls[0].args, 1);
});
