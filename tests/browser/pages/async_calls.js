// Asynchronous calls on the plug-in thread: run after the current script, before due timers;
// one pending when the instance goes away is dropped, and the page function it holds released
// (zybhost fails the page when the plug-in still holds it at NP_Shutdown).
var order = [];
assert.ok(plugin.callSoon(function () { order.push("soon@" + host.now()); }));
setTimeout(function () { order.push("timer@" + host.now()); }, 0);
order.push("page");

setTimeout(function () {
  var element = plugin;
  assert.ok(element.callSoon(function () { order.push("after destroy"); }));
  host.destroyPlugin();
}, 10);

host.atEnd(function () {
  assert.equal(order.join(","), "page,soon@0,timer@0");
});
