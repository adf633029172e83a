// Run with --param onload=onPluginLoad: an instance destroyed before its onload call never makes
// it (zybhost also fails the page when the plug-in leaves its timer scheduled).
var called = false;
function onPluginLoad() { called = true; }

var element = plugin;
assert.equal(element.answer(), 42);
setTimeout(function () {
  host.destroyPlugin();
  assert.ok(!host.instanceAlive());
  assert.throws(function () { element.answer(); }, "no longer valid",
                "the page's reference is dead");
}, 100);

host.atEnd(function () {
  assert.ok(!called, "onload ran after the instance was destroyed");
});
