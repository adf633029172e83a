// What the strictest browsers do to a plug-in's script objects: keys that are array indexes
// arrive as integer identifiers, texts carry no terminating NUL, a page object may refuse a
// write (frozen, or a setter that throws), and a setter may call back into the plug-in.

// Integer identifiers name no member of the plug-in: the element's own expando takes them.
eachCase([0, "1", 2147483647], function (key) {
  assert.equal(plugin[key], undefined, "read " + key);
  assert.ok(!(key in plugin), "in " + key);
});
plugin[0] = "the page's own";
assert.equal(plugin[0], "the page's own");
assert.equal(plugin.answer(), 42, "the members still answer");
// A key that only looks like a number stays a string identifier.
assert.equal(plugin["007"], undefined);

// Texts arrive without a NUL after them: only their length counts.
eachCase(["", "a", "ab", "Ж", "a\u0000"], function (text) {
  assert.equal(plugin.echoNarrow(text), text, "narrow " + JSON.stringify(text));
  assert.equal(plugin.echoWide(text), text, "wide " + JSON.stringify(text));
  assert.equal(plugin.readText({ t: text }, "t"), text.length, "read from a page object");
});

// Writes the page refuses reach the plug-in as failures (here the kit's script error).
eachCase([
  { name: "frozen", target: Object.freeze({}) },
  { name: "setter that throws",
    target: Object.defineProperty({}, "text", { set: function () { throw new Error("refused"); } }) }
], function (c) {
  assert.throws(function () { plugin.fill(c.target, "x", 1); }, "Could not set the property text");
});

// A setter that calls the plug-in again while it writes.
var seen = [];
var calling = Object.defineProperty({}, "text", {
  set: function (value) { seen.push(value + ":" + plugin.add(1, 2)); }
});
assert.equal(plugin.fill(calling, "abc", 2), 0);
assert.equal(seen.join(), "abc:3");
assert.equal(calling.square, 4, "the writes after the nested call");
