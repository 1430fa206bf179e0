// The Quellix WEB Plugin for web pages, through the browser extension of
// platform/browser/extension and its native-messaging host quellix-host.
//
//   <script src="quellix_plugin.js"></script>
//   const plugin = await createQuellixPlugin();
//   plugin.version;                        // "1.6.2.0"
//   plugin.get_version();                  // "1.6.2.0", at once
//   const signature = await plugin.lynSign(container, hash, pin);
//
// The object has the members of the plug-in's scripting object: the property
// "version", "get_version", and the token methods, each returning a promise
// that resolves with the plug-in's value or rejects with an Error whose
// message is the plug-in's rejection ("-11", "-53L", ...). Arguments may be
// well-formed text, finite numbers, booleans, null or undefined; the plug-in
// never calls a page object back, so objects and functions are refused before
// they are sent, as is a call too long for the browser to carry (a message
// of more than 64 MiB). A rejection the page does not handle reaches its
// "unhandledrejection" event, as any other would.
//
// Every plug-in object of a page (a page inside a frame being a page of its
// own) shares one connection, and so one quellix-host; it shuts its
// instances down when the page goes away. A page put into the browser's
// back/forward cache loses its connection: its waiting and later calls
// reject, and back again it makes new objects. quellix-host keeps each
// call's data until the call settles, so a page signs a batch of large
// documents a call or two at a time, not all at once.
//
// An object that the page no longer holds gives its instance back earlier:
// once the garbage collector has taken it and the last of its calls has
// settled, its instance is shut down and its scripting object released in
// quellix-host, so a page may make an object for each operation. Each
// method holds its object, so a page that keeps only methods keeps the
// instance.

(() => {
  "use strict";

  // Loaded twice, the page would have two ends of one channel.
  if (typeof globalThis.createQuellixPlugin === "function") {
    return;
  }

  const toExtension = "quellix-page-to-extension";
  const toPage = "quellix-extension-to-page";
  const mimeType = "application/x-quellix2";
  // The content script answers a hello at once; silence means no extension.
  const helloTimeoutMs = 1000;
  const tokenMethods = [
    "lynIsTokenPresentAndOK", "lynIsUserLoggedIn", "lynUserLoginDlg", "lynLogout",
    "lynSign", "lynHashSign", "lynGenKeyPair", "lynDestroyContainer",
    "lynGetNumberOfContainers", "lynGetContainerName", "lynGetPublicKey", "lynRepair",
    "lynMakeSessionKey", "lynGetDeviceID", "lynImportCertificate",
  ];

  // The browser's messaging carries an envelope of at most this many bytes
  // of UTF-8 JSON from the content script on; it refuses a longer one.
  const maxEnvelopeBytes = 64 * 1024 * 1024;

  function sendToExtension(text) {
    document.dispatchEvent(new CustomEvent(toExtension, { detail: text }));
  }

  // The length of well-formed text in UTF-8: a UTF-16 unit gives one to
  // three bytes, a surrogate pair four.
  function utf8Length(text) {
    let bytes = text.length;
    for (let i = 0; i < text.length; ++i) {
      const unit = text.charCodeAt(i);
      bytes += unit < 0x80 ? 0 : unit < 0x800 || (unit >= 0xD800 && unit < 0xE000) ? 1 : 2;
    }
    return bytes;
  }

  // The tag of a tagged value such as {"$promise": 3}: its only key.
  function tagOf(value) {
    if (value === null || typeof value !== "object" || Array.isArray(value)) {
      return null;
    }
    const keys = Object.keys(value);
    return keys.length === 1 ? keys[0] : null;
  }

  // The number of a tagged handle such as {"$promise": 3}, else null.
  function taggedHandle(value, tag) {
    return tagOf(value) === tag && Number.isInteger(value[tag]) ? value[tag] : null;
  }

  function isUndefinedTag(value) {
    return tagOf(value) === "$undefined" && value.$undefined === true;
  }

  function toMessageValue(value, position) {
    if (value === undefined) {
      return { $undefined: true };
    }
    // JSON would write a lone surrogate as an escape that names no
    // character, which quellix-host refuses unanswerably.
    if (typeof value === "string" && !value.isWellFormed()) {
      throw new TypeError(`argument ${position} cannot be passed to the plug-in: ` +
        "it is not well-formed text (it holds a lone surrogate)");
    }
    if (value === null || typeof value === "boolean" || typeof value === "string" ||
        (typeof value === "number" && Number.isFinite(value))) {
      return value;
    }
    throw new TypeError(`argument ${position} cannot be passed to the plug-in: ` +
      "only text, finite numbers, booleans, null and undefined can");
  }

  // The page's end of one quellix-host: requests matched to their replies by
  // id, the plug-in's promises matched to their settlements by number.
  class Connection {
    constructor() {
      this.lastId = 0;
      this.replies = new Map();
      this.settlements = new Map();
      this.instances = new Set();
      this.failure = null;
    }

    request(message) {
      if (this.failure !== null) {
        return Promise.reject(this.failure);
      }
      const id = ++this.lastId;
      const envelope = JSON.stringify({ message: { ...message, id } });
      // A text of at most a third of the limit in units fits, whatever it holds.
      const bytes = envelope.length * 3 <= maxEnvelopeBytes ? envelope.length : utf8Length(envelope);
      if (bytes > maxEnvelopeBytes) {
        // The browser would refuse it on the way; the page hears so at once.
        return Promise.reject(new Error(`the call is too long for the browser to carry: its message would ` +
          `be ${bytes} bytes, and at most ${maxEnvelopeBytes} (64 MiB) get through`));
      }
      return new Promise((resolve, reject) => {
        this.replies.set(id, { resolve, reject });
        sendToExtension(envelope);
      });
    }

    receive(envelope) {
      if ("disconnected" in envelope) {
        this.end(String(envelope.disconnected));
        return;
      }
      const message = envelope.message;
      if (message === null || typeof message !== "object") {
        return;
      }
      if (message.op === "settle") {
        this.settle(message);
      } else if (this.replies.has(message.id)) {
        const reply = this.replies.get(message.id);
        this.replies.delete(message.id);
        if ("error" in message) {
          reply.reject(new Error(String(message.error)));
        } else {
          reply.resolve(this.fromMessageValue(message.value));
        }
      }
      // The plug-in's calls of page objects cannot come: the page gives none.
    }

    // A promise of the plug-in becomes a page promise here, at its reply,
    // so that its settlement, which follows, finds it waiting.
    fromMessageValue(value) {
      if (isUndefinedTag(value)) {
        return undefined;
      }
      const promise = taggedHandle(value, "$promise");
      if (promise === null) {
        return value;
      }
      return new Promise((resolve, reject) => this.settlements.set(promise, { resolve, reject }));
    }

    settle(message) {
      const settlement = this.settlements.get(message.promise);
      if (settlement === undefined) {
        return;
      }
      this.settlements.delete(message.promise);
      if (message.resolved === true) {
        settlement.resolve(this.fromMessageValue(message.value));
      } else {
        settlement.reject(new Error(String(message.value)));
      }
    }

    end(reason) {
      if (this.failure !== null) {
        return;
      }
      this.failure = new Error("no connection to quellix-host: " + reason);
      for (const waiting of [...this.replies.values(), ...this.settlements.values()]) {
        waiting.reject(this.failure);
      }
      this.replies.clear();
      this.settlements.clear();
      this.instances.clear();
      if (connection === this) {
        connection = null;
      }
    }

    // The page will not hold the instance's plug-in object (any more): the
    // instance is shut down and its scripting object, if any, released.
    // Sent without waiting; nothing is sent once the page or the host has
    // gone, which ends every instance anyway.
    forget(instance, object) {
      if (!this.instances.delete(instance)) {
        return;
      }
      this.request({ op: "shutdown", instance }).catch(() => {});
      if (object !== null) {
        this.request({ op: "release", object }).catch(() => {});
      }
    }

    // Sent without waiting: the page is going away. The extension's port
    // closes with the page in any case, and quellix-host then shuts down
    // whatever is left.
    shutdownAll() {
      for (const instance of this.instances) {
        this.request({ op: "shutdown", instance }).catch(() => {});
      }
      this.instances.clear();
    }
  }

  let connection = null;
  const helloWaiters = new Set();

  document.addEventListener(toPage, (event) => {
    let envelope;
    try {
      envelope = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (envelope === null || typeof envelope !== "object") {
      return;
    }
    if (envelope.hello === true) {
      for (const waiter of helloWaiters) {
        waiter();
      }
      helloWaiters.clear();
    } else if (connection !== null) {
      connection.receive(envelope);
    }
  });

  window.addEventListener("pagehide", () => connection?.shutdownAll());

  // What the page script knows of one plug-in object's instance, apart from
  // the object, so that the page's letting go is what ends the instance. A
  // shutdown waits for the instance's running calls, and quellix-host serves
  // a page on one thread: sent while a call of the instance still waits (in
  // the PIN dialog, say), it would hold up every other object of the page.
  // So the instance is given back once the object has been collected and
  // none of its calls is unsettled, whichever comes last.
  class InstanceUse {
    constructor(link, instance, object) {
      this.link = link;
      this.instance = instance;
      this.object = object;
      this.unsettled = 0;
      this.collected = false;
    }

    // The promise the page gets for the call: it settles as the call does,
    // once the call is no longer counted. Its rejection is the page's own to
    // handle; the count watches the call without handling it for the page.
    counted(call) {
      ++this.unsettled;
      return call.finally(() => {
        --this.unsettled;
        this.giveBackWhenUnused();
      });
    }

    dropped() {
      this.collected = true;
      this.giveBackWhenUnused();
    }

    giveBackWhenUnused() {
      if (this.collected && this.unsettled === 0) {
        this.link.forget(this.instance, this.object);
      }
    }
  }

  const dropped = new FinalizationRegistry((use) => use.dropped());
  // Each plug-in object's InstanceUse. Methods reach it through their object,
  // so that they hold the object: a page may keep only the methods
  // (const { lynSign } = await createQuellixPlugin()).
  const uses = new WeakMap();

  function extensionPresent() {
    return new Promise((resolve, reject) => {
      const waiter = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        helloWaiters.delete(waiter);
        reject(new Error("the Quellix WEB Plugin extension does not answer: " +
          "is it installed and enabled, and may it run on this page?"));
      }, helloTimeoutMs);
      helloWaiters.add(waiter);
      sendToExtension(JSON.stringify({ hello: true }));
    });
  }

  function scriptingObject(use, version) {
    const plugin = { get_version: () => plugin.version };
    Object.defineProperty(plugin, "version", { get: () => version, enumerable: true });
    for (const name of tokenMethods) {
      plugin[name] = (...args) => invoke(uses.get(plugin), name, args);
    }
    uses.set(plugin, use);
    return Object.freeze(plugin);
  }

  function invoke(use, name, args) {
    try {
      const values = args.map((value, i) => toMessageValue(value, i + 1));
      return use.counted(use.link.request({ op: "invoke", object: use.object, name, arguments: values }));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  async function createQuellixPlugin() {
    await extensionPresent();
    connection ??= new Connection();
    const link = connection;
    const instance = await link.request({ op: "create", mimeType });
    link.instances.add(instance);
    let object = null;
    try {
      object = taggedHandle(await link.request({ op: "scriptingObject", instance }), "$pluginObject");
      if (object === null) {
        throw new Error("the plug-in gave no scripting object: is its token module missing?");
      }
      const version = await link.request({ op: "get", object, name: "version" });
      const use = new InstanceUse(link, instance, object);
      const plugin = scriptingObject(use, version);
      dropped.register(plugin, use);
      return plugin;
    } catch (error) {
      link.forget(instance, object);
      throw error;
    }
  }

  globalThis.createQuellixPlugin = createQuellixPlugin;
})();
