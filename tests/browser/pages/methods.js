// Method calls, results, argument checking and properties of a kit script object.

// Results of the member functions come back as numbers and strings.
assert.equal(plugin.answer(), 42, "no arguments");
assert.equal(plugin.add(2, 3), 5, "two integers");
assert.equal(plugin.add(2.0, -7), -5, "an integral double is an integer");
assert.equal(plugin.add(-2147483648, 0), -2147483648, "lowest 32-bit integer");
assert.equal(plugin.echoWide("abc"), "abc", "wide text");
assert.equal(plugin.echoNarrow(""), "", "empty narrow text");

// The kind each page value arrives as.
eachCase([
  { name: "integer", value: 7, kind: "integer" },
  { name: "fraction", value: 7.5, kind: "number" },
  { name: "beyond 32 bits", value: 4294967296, kind: "number" },
  { name: "string", value: "x", kind: "narrow text" },
  { name: "boolean", value: false, kind: "boolean" },
  { name: "null", value: null, kind: "null" },
  { name: "undefined", value: undefined, kind: "undefined" },
  { name: "object", value: {}, kind: "page object" },
  { name: "function", value: function () {}, kind: "page object" },
  { name: "the plug-in itself", value: plugin, kind: "script object" }
], function (c) {
  assert.equal(plugin.kindOf(c.value), c.kind);
});

// A wrong count or kind is a script error from the kit; the member does not run.
eachCase([
  { name: "too few", call: function () { plugin.add(1); }, error: "expected 2, got 1" },
  { name: "too many", call: function () { plugin.add(1, 2, 3); }, error: "expected 2, got 3" },
  { name: "surplus for none", call: function () { plugin.answer(0); }, error: "expected 0, got 1" },
  { name: "missing text", call: function () { plugin.echoWide(); }, error: "expected 1, got 0" },
  { name: "fraction for integer", call: function () { plugin.add(1.5, 1); }, error: "argument 1" },
  { name: "text for integer", call: function () { plugin.add(1, "2"); }, error: "argument 2" },
  { name: "boolean for integer", call: function () { plugin.add(true, 1); }, error: "argument 1" },
  { name: "above 32 bits", call: function () { plugin.add(1, 2147483648); }, error: "argument 2" },
  { name: "below 32 bits", call: function () { plugin.add(-2147483649, 1); }, error: "argument 1" },
  { name: "NaN for integer", call: function () { plugin.add(NaN, 1); }, error: "argument 1" },
  { name: "undefined for integer", call: function () { plugin.add(undefined, 1); }, error: "argument 1" },
  { name: "number for text", call: function () { plugin.echoWide(5); }, error: "argument 1" },
  { name: "null for text", call: function () { plugin.echoNarrow(null); }, error: "argument 1" },
  { name: "object for text", call: function () { plugin.echoWide({}); }, error: "argument 1" },
  { name: "text for object", call: function () { plugin.fill("x", "t", 1); }, error: "argument 1" },
  { name: "number for object", call: function () { plugin.fill(3, "t", 1); }, error: "argument 1" }
], function (c) {
  assert.throws(c.call, c.error);
});

// Arguments are converted before the member runs: a bad third argument leaves the object alone.
var untouched = {};
assert.throws(function () { plugin.fill(untouched, "t", "3"); }, "argument 3");
assert.equal(assert.keys(untouched), "", "nothing written by a call that was refused");

// An exception of the member reaches the page with its text.
assert.throws(function () { plugin.raise("The plugin is invalid"); }, /^The plugin is invalid$/);

// Properties: a read-write one, a read-only one, and one whose setter ignores the value.
assert.equal(plugin.counter, 0);
plugin.counter = 7;
assert.equal(plugin.counter, 7, "written property");
assert.throws(function () { plugin.counter = "8"; }, "property value");
assert.throws(function () { plugin.counter = 8.5; }, "property value");
assert.equal(plugin.counter, 7, "refused values change nothing");
assert.throws(function () { plugin.lastError = 1; }, "read-only");
assert.equal(plugin.version, "1.2.3.4");
plugin.version = "9.9";
assert.equal(plugin.version, "1.2.3.4", "an ignored assignment is no error");

// The standard members of every automatic script object.
assert.equal(String(plugin), "<JSAPI-Auto Javascript Object>", "toString");
assert.equal(plugin.value, "<JSAPI-Auto Javascript Object>", "value");
assert.equal(plugin.valid, true, "valid");
assert.equal(plugin.getAttribute("colour"), undefined, "absent attribute");
plugin.setAttribute("colour", "green");
assert.equal(plugin.getAttribute("colour"), "green", "attribute round trip");
assert.equal(plugin.colour, "green", "an attribute reads as a property");

// Names the object does not have behave as on an element: expando properties of the page.
assert.equal(plugin.noSuchMember, undefined);
assert.ok(!("noSuchMember" in plugin));
assert.ok("answer" in plugin && "counter" in plugin, "members are visible to 'in'");
plugin.pageNote = 5;
assert.equal(plugin.pageNote, 5);
assert.equal(document.getElementById("plugin"), plugin, "the element is the same object");
