// Text round trips through wide (UTF-16) and narrow (UTF-8) members and page properties.
eachCase([
  { name: "ASCII", text: "plain", codes: "0070 006C 0061 0069 006E", units: 5, bytes: 5 },
  { name: "Cyrillic", text: "Привет, мир", units: 11, bytes: 20 },
  { name: "outside the BMP", text: "a\uD83D\uDE00b", codes: "0061 D83D DE00 0062", units: 4, bytes: 6 },
  { name: "mixed", text: "Ж\uD834\uDD1E€", codes: "0416 D834 DD1E 20AC", units: 4, bytes: 9 },
  { name: "empty", text: "", codes: "", units: 0, bytes: 0 },
  { name: "embedded zero", text: "a\u0000b", codes: "0061 0000 0062", units: 3, bytes: 3 }
], function (c) {
  assert.equal(plugin.echoWide(c.text), c.text, "wide round trip");
  assert.equal(plugin.echoNarrow(c.text), c.text, "narrow round trip");
  assert.equal(plugin.wideLength(c.text), c.units, "UTF-16 units");
  assert.equal(plugin.narrowLength(c.text), c.bytes, "UTF-8 bytes");
  if (c.codes !== undefined) assert.equal(plugin.wideCodes(c.text), c.codes, "code units");
  var out = {};
  plugin.fill(out, c.text, 0);
  assert.equal(out.text, c.text, "wide property");
  assert.equal(out.narrow, c.text, "narrow property");
  assert.equal(out.narrow_length, c.bytes, "narrow property length");
  assert.equal(plugin.readText({ t: c.text }, "t"), c.units, "read back from a page object");
});

// An unpaired surrogate cannot cross as UTF-8; the browser hands the plug-in U+FFFD.
assert.equal(plugin.wideCodes("x\uD800"), "0078 FFFD");
