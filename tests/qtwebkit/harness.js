// The page side of the real-browser harness: what the test pages expect of their browser
// (`print`, `fail`, `host`; assert.js comes after it), built on the object `zybqt` that the
// browser zybqt puts into every page. ECMAScript 5, like the pages.
//
// A page ends when it has run and the window's load event has passed, unless it called
// host.wait(); then it ends at host.done(). The functions given to host.atEnd run at the end.

var host = (function () {
  var waiting = false;
  var ending = false;
  var atEnd = [];

  // An entry of the browser's plug-in database for the page's MIME type.
  function entry() {
    var type = navigator.mimeTypes["application/x-zybplugin"];
    return type ? { type: type, plugin: type.enabledPlugin } : null;
  }

  function finish() {
    for (var i = 0; i < atEnd.length; i++) {
      try {
        atEnd[i]();
      } catch (e) {
        if (!e || !e.reported) zybqt.fail("in an atEnd function: " + describeError(e));
      }
    }
    zybqt.done();
  }

  window.addEventListener("load", function () {
    if (!waiting) setTimeout(finish, 0);
  });

  return {
    // QtWebKit turns every script error of a plug-in into "Error calling method on NPObject.".
    exactScriptErrors: false,
    // The element is a DOM object that forwards to the plug-in's scripting object; handed to the
    // plug-in it is a page object like any other.
    elementIsScriptObject: false,
    // QtWebKit reports success for a property write that the page refuses (a frozen object, a
    // setter that throws): the plug-in cannot know.
    refusedWritesFail: false,
    wait: function () {
      waiting = true;
    },
    // Ends the page a little later, so that a call that should come only once has the time to
    // come twice.
    done: function () {
      if (ending) return;
      ending = true;
      setTimeout(finish, 300);
    },
    atEnd: function (fn) {
      atEnd.push(fn);
    },
    cwd: function () {
      return zybqt.cwd();
    },
    chdir: function (path) {
      return zybqt.chdir(path);
    },
    // Texts that outlive a reload or a navigation ("" when never stored).
    store: function (key, text) {
      zybqt.store(key, String(text));
    },
    fetch: function (key) {
      return zybqt.fetch(key);
    },
    get mimeType() {
      var e = entry();
      return e ? e.type.type : "";
    },
    // The MIME list as the browser read it from NP_GetMIMEDescription.
    get mimeDescription() {
      var e = entry();
      return e ? e.type.type + ":" + e.type.suffixes + ":" + e.type.description + ";" : "";
    },
    get pluginName() {
      var e = entry();
      return e && e.plugin ? e.plugin.name : "";
    },
    get pluginDescription() {
      var e = entry();
      return e && e.plugin ? e.plugin.description : "";
    },
    get pluginFile() {
      var e = entry();
      return e && e.plugin ? e.plugin.filename : "";
    }
  };
})();

function describeError(e) {
  return String(e && e.message !== undefined ? e.message : e) + (e && e.stack ? "\n" + e.stack : "");
}

function print(text) {
  zybqt.print(String(text));
}

var lastFailure = null;

function fail(message) {
  lastFailure = String(message);
  zybqt.fail(lastFailure);
  var error = new Error(lastFailure);
  error.reported = true;
  throw error;
}

window.onerror = function (message, source, line) {
  if (lastFailure !== null && String(message).indexOf(lastFailure) >= 0) return;
  zybqt.fail("uncaught exception: " + message + " (" + source + ":" + line + ")");
};
