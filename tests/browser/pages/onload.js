// Run with --param onload=onPluginLoad: the kit calls that page function 250 ms after the
// instance is ready, once, with the scripting object as its argument.
var calls = [];
function onPluginLoad(obj) {
  calls.push({ at: host.now(), same: obj === plugin, answer: obj.answer(), args: arguments.length });
}

assert.equal(host.now(), 0);
assert.equal(calls.length, 0, "not called while the page loads");
// The scripting object was made in the ready step, before onPluginReady.
assert.equal(plugin.createdAfterReady, false);
assert.equal(plugin.events(), "ready,attached", "ready at creation, the window after");

setTimeout(function () { assert.equal(calls.length, 0, "not yet at 249 ms"); }, 249);
setTimeout(function () { assert.equal(calls.length, 1, "called by 250 ms"); }, 250);

host.atEnd(function () {
  assert.equal(calls.length, 1, "onload calls");
  assert.equal(calls[0].at, 250, "virtual time of the call");
  assert.ok(calls[0].same, "the argument is the scripting object");
  assert.equal(calls[0].answer, 42, "the argument works");
  assert.equal(calls[0].args, 1, "one argument");
});
