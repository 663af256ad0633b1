// The page side of the bridge, injected at document creation into the top frame of each of our
// own documents. It defines window.__VORLAN_NATIVE__ over the web channel the shell serves:
// calls carry a per-document id and settle from the native reply, events are dispatched to the
// listeners of their name in arrival order. The shell fills in the @...@ placeholders.
(function () {
  "use strict";
  if (window.top !== window) return;
  if (location.protocol !== "@SCHEME@:" || location.host !== "@HOST@") return;
  var transport = window.qt && window.qt.webChannelTransport;
  if (!transport) return;
  // window.qt stays: the engine delivers every message from the shell through
  // qt.webChannelTransport.onmessage, looked up on the global object at each delivery, so with it
  // gone no call would ever be answered. It gives a script of this frame nothing the bridge
  // below does not already give it.

  var QWebChannel = (function () {
    var module = { exports: {} };
    // @QWEBCHANNEL@
    return module.exports.QWebChannel || QWebChannel;
  })();

  var documentId = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var seq = 0;
  var pending = new Map();
  var listeners = new Map();
  var bridge = null;
  var waiting = [];

  function settle(id, ok, text) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      call.reject(String(e));
      return;
    }
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  // A result of raw bytes: fetched from the path the program gives (XMLHttpRequest: the
  // engine's fetch() cannot read our scheme). Each piece comes as a blob, which the engine reads
  // into one new array of its known size: that costs the page far less than an array response,
  // which is built up and then copied. One piece is the result; several are fetched a few at a
  // time, each into its place in one Uint8Array, so a large result is never held twice in the
  // page. The lengths must add up to the size the program announced.
  var PARALLEL_PIECES = 2;
  function settleBytes(id, path, size, piece) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var count = Math.max(1, Math.ceil(size / piece));
    var out = null;
    if (count > 1) {
      try {
        out = new Uint8Array(size);
      } catch (e) {
        call.reject("the result's " + size + " bytes do not fit in the page: " + String(e));
        return;
      }
    }
    var next = 0;
    var done = 0;
    var failed = false;
    function fail(text) {
      if (failed) return;
      failed = true;
      call.reject(text);
    }
    function arrived(index, body) {
      var expected = Math.min(piece, size - index * piece);
      if (!(body instanceof ArrayBuffer) || body.byteLength !== expected) {
        fail("the result's bytes did not arrive whole (piece " + index + ": " + (body ? body.byteLength : 0) + " of " + expected + ")");
        return;
      }
      if (!out) {
        call.resolve(new Uint8Array(body));
        return;
      }
      out.set(new Uint8Array(body), index * piece);
      if (++done === count) call.resolve(out);
      else fetchNext();
    }
    function fetchNext() {
      if (failed || next >= count) return;
      var index = next++;
      var xhr = new XMLHttpRequest();
      xhr.open("GET", path + "/" + index);
      xhr.responseType = "blob";
      xhr.onload = function () {
        var body = xhr.response;
        if (!(body instanceof Blob)) {
          fail("the result's bytes did not arrive (piece " + index + ")");
          return;
        }
        body.arrayBuffer().then(
          function (buffer) {
            arrived(index, buffer);
          },
          function (e) {
            fail("the result's bytes could not be read (piece " + index + "): " + String(e));
          },
        );
      };
      xhr.onerror = function () {
        fail("the result's bytes could not be fetched (piece " + index + ")");
      };
      xhr.send();
    }
    for (var i = 0; i < PARALLEL_PIECES; i++) fetchNext();
  }

  function dispatch(name, text) {
    var set = listeners.get(name);
    if (!set || set.size === 0) return;
    var payload = JSON.parse(text);
    Array.from(set).forEach(function (cb) {
      try {
        cb(payload);
      } catch (e) {
        // A failing listener does not stop the others; the error still reaches the console.
        setTimeout(function () {
          throw e;
        });
      }
    });
  }

  var webChannel = new QWebChannel(transport, function (channel) {
    bridge = channel.objects.vorlanBridge;
    bridge.replied.connect(settle);
    bridge.repliedBytes.connect(settleBytes);
    bridge.emitted.connect(dispatch);
    var queued = waiting;
    waiting = [];
    queued.forEach(function (send) {
      send(bridge);
    });
  });

  // The engine's transport belongs to the page, not to one document: a response the channel
  // library has no callback for (a call of another document of this page) would make it throw
  // in this one. It is nobody's here; it is dropped.
  var RESPONSE = 10;
  var deliver = transport.onmessage;
  transport.onmessage = function (message) {
    var data = message && message.data;
    if (typeof data === "string") {
      try {
        data = JSON.parse(data);
      } catch (e) {
        data = null;
      }
    }
    if (data && data.type === RESPONSE && typeof webChannel.execCallbacks[data.id] !== "function") return;
    deliver.call(transport, message);
  };

  function call(method, name, arg) {
    return new Promise(function (resolve, reject) {
      var id = documentId + ":" + ++seq;
      pending.set(id, { resolve: resolve, reject: reject });
      var send = function (b) {
        b[method](id, name, arg);
      };
      if (bridge) send(bridge);
      else waiting.push(send);
    });
  }

  function base64(view) {
    var bytes = view instanceof ArrayBuffer ? new Uint8Array(view) : new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    var out = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(out);
  }

  function toText(args) {
    return JSON.stringify(args === undefined ? {} : args);
  }

  var native = {
    windowLabel: "@LABEL@",
    invoke: function (cmd, args) {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        return call("invokeBytes", String(cmd), base64(args));
      }
      var text;
      try {
        text = toText(args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      return call("invoke", String(cmd), text);
    },
    listen: function (event, cb) {
      var name = String(event);
      var set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      var entry = function (payload) {
        cb(payload);
      };
      set.add(entry);
      return Promise.resolve(function () {
        set.delete(entry);
      });
    },
    deepLinkGetCurrent: function () {
      return call("plugin", "deep-link:get-current", "{}");
    },
    updaterCheck: function () {
      return call("plugin", "updater:check", "{}");
    },
    updaterDownloadAndInstall: function (rid, onEvent) {
      var name = "updater://progress/" + documentId + ":" + ++seq;
      var set = new Set([
        function (e) {
          if (typeof onEvent === "function") onEvent(e);
        },
      ]);
      listeners.set(name, set);
      return call("plugin", "updater:download-and-install", toText({ rid: rid, channel: name })).finally(function () {
        listeners.delete(name);
      });
    },
  };

  Object.defineProperty(window, "__VORLAN_NATIVE__", {
    value: Object.freeze(native),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
