// Assertion helpers of the test browser, loaded before every page. A failed assertion calls
// fail(), which marks the page as failed and throws.

function describe(value) {
  if (typeof value === "string") return JSON.stringify(value);
  if (typeof value === "number" && value === 0 && 1 / value < 0) return "-0";
  try {
    return String(value);
  } catch (e) {
    return "<" + typeof value + ">";
  }
}

var assert = {
  ok: function (condition, message) {
    if (!condition) fail("assertion failed: " + (message || "expected a true value"));
  },
  equal: function (actual, expected, message) {
    if (actual !== expected)
      fail((message ? message + ": " : "") + "expected " + describe(expected) + ", got " + describe(actual));
  },
  notEqual: function (actual, unexpected, message) {
    if (actual === unexpected)
      fail((message ? message + ": " : "") + "did not expect " + describe(actual));
  },
  // Calls fn and expects it to throw an error whose message matches `pattern` (a RegExp or a
  // substring). Returns the error.
  throws: function (fn, pattern, message) {
    var error = null;
    try {
      fn();
    } catch (e) {
      error = e;
    }
    var label = message ? message + ": " : "";
    if (error === null) fail(label + "expected an exception");
    var text = String(error && error.message !== undefined ? error.message : error);
    if (pattern instanceof RegExp ? !pattern.test(text) : text.indexOf(pattern) < 0)
      fail(label + "the exception " + describe(text) + " does not match " + describe(String(pattern)));
    return error;
  },
  // The own enumerable keys of obj, sorted and joined with ",".
  keys: function (obj) {
    return Object.keys(obj).sort().join(",");
  }
};

// Runs check(c) for every case of a table; a failure names the case (its `name`, or its index).
function eachCase(cases, check) {
  for (var i = 0; i < cases.length; i++) {
    var c = cases[i];
    try {
      check(c);
    } catch (e) {
      print("  in case " + (c && c.name !== undefined ? c.name : i));
      throw e;
    }
  }
}
