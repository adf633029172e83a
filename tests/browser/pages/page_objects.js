// Page objects: properties the plug-in writes and reads, page functions it calls, and the
// references it keeps.

var out = {};
assert.equal(plugin.fill(out, "ab", 12), 0);
assert.equal(out.text, "ab", "wide text");
assert.equal(out.text_length, 2, "size_t");
assert.equal(out.narrow, "ab", "narrow text");
assert.equal(out.narrow_length, 2, "uint64_t");
assert.equal(out.square, 144, "int64_t");
assert.equal(out.big, 1099511627776, "a 64-bit number beyond 32 bits");
assert.equal(out.flag, true, "bool");
assert.equal(out.nothing, null, "null");
assert.equal(out.self, out, "the same page object comes back");
assert.equal(assert.keys(out), "big,flag,narrow,narrow_length,nothing,self,square,text,text_length");
assert.equal(plugin.fill(null, "x", 1), -2, "null gives the member no object");

// Existing properties are overwritten, the object's other properties stay.
var kept = { text: "old", mine: 1 };
plugin.fill(kept, "new", 0);
assert.equal(kept.text, "new");
assert.equal(kept.mine, 1);

// Reading: a property that is absent or of another kind is a conversion error that the member
// catches (-1, last error 5) instead of a script error.
var input = { data: "Данные", count: 7, whole: 7.0, half: 7.5, numeric: "7", obj: {}, nul: null };
eachCase([
  { name: "text", read: "readText", key: "data", result: 6, error: 0 },
  { name: "absent text", read: "readText", key: "missing", result: -1, error: 5 },
  { name: "number as text", read: "readText", key: "count", result: -1, error: 5 },
  { name: "object as text", read: "readText", key: "obj", result: -1, error: 5 },
  { name: "null as text", read: "readText", key: "nul", result: -1, error: 5 },
  { name: "integer", read: "readInt", key: "count", result: 7, error: 0 },
  { name: "integral double", read: "readInt", key: "whole", result: 7, error: 0 },
  { name: "fraction as integer", read: "readInt", key: "half", result: -1, error: 5 },
  { name: "text as integer", read: "readInt", key: "numeric", result: -1, error: 5 },
  { name: "absent integer", read: "readInt", key: "missing", result: -1, error: 5 }
], function (c) {
  assert.equal(plugin[c.read](input, c.key), c.result, "result");
  assert.equal(plugin.lastError, c.error, "last error");
});
assert.equal(plugin.readText(null, "data"), -1, "no object");

// Page functions and methods called by the plug-in.
assert.equal(plugin.invoke(function (x) { return x + "!"; }, "", "hi"), "hi!", "function");
var calc = { factor: 3, times: function (x) { return x * this.factor; } };
assert.equal(plugin.invoke(calc, "times", 14), 42, "method with its object as this");
assert.equal(plugin.invoke(function () { return plugin; }, "", null), plugin,
             "the plug-in's own object comes back as itself");

// Page objects given to a call are released after it; kept ones until the instance goes.
var before = host.heldPageObjects();
plugin.fill({}, "x", 1);
plugin.readText({ data: "x" }, "data");
assert.equal(host.heldPageObjects(), before, "nothing held after the calls");
assert.equal(plugin.keep({ a: 1 }), 1);
assert.equal(host.heldPageObjects(), before + 1, "one kept object");
// zybhost fails the page when the plug-in still holds it at NP_Shutdown.
