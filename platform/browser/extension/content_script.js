// Relays between the page script and the extension's service worker. It
// runs in every frame it may run on, so that a page inside a frame has a
// relay, and a port, of its own.
//
// The page and this script share the document, not their JavaScript worlds:
// they talk through custom DOM events on the document, each carrying one
// envelope as JSON text. DOM events never leave the document, so no other
// window or frame can speak on this channel (unlike window messages), and
// they are delivered at once, even while the page is going away.
//
// Envelopes: {hello: true} is answered here, so that the page knows the
// extension is present; {message: M} goes to the service worker and on to
// quellix-host; what comes back ({message: M} or {disconnected: REASON}) goes
// to the page as it is. A message that cannot be passed on is answered here,
// with an error reply of its id.

(() => {
  const toExtension = "quellix-page-to-extension";
  const toPage = "quellix-extension-to-page";
  const pagePortName = "quellix-page";

  // The service worker's port; opened by the page's first message, so that a
  // page that never uses the plug-in starts no host.
  let worker = null;

  function tellPage(envelope) {
    document.dispatchEvent(new CustomEvent(toPage, { detail: JSON.stringify(envelope) }));
  }

  function connect() {
    const port = chrome.runtime.connect({ name: pagePortName });
    // The service worker says why the host has gone before it lets go of the
    // port; the page hears of the end once, and its next message opens a
    // new port.
    let endTold = false;
    const forget = () => {
      if (worker === port) {
        worker = null;
      }
    };
    port.onMessage.addListener((envelope) => {
      if ("disconnected" in envelope) {
        endTold = true;
        forget();
      }
      tellPage(envelope);
    });
    port.onDisconnect.addListener(() => {
      forget();
      if (!endTold) {
        tellPage({ disconnected: chrome.runtime.lastError?.message ?? "the extension closed the connection" });
      }
    });
    return port;
  }

  function readEnvelope(event) {
    if (typeof event.detail !== "string") {
      return null;
    }
    try {
      const envelope = JSON.parse(event.detail);
      return envelope !== null && typeof envelope === "object" ? envelope : null;
    } catch {
      return null;
    }
  }

  // A page that goes into the back/forward cache loses its port: the browser
  // closes it and tells only the service worker, which lets quellix-host go.
  // The page hears of the end here, as of any lost connection, so that its
  // waiting calls settle; back again, its next message opens a new port. A
  // port opened on the way in (by a call of the page's own pagehide
  // handler) is as dead when the page comes back, so it ends then.
  function leftForTheCache(event) {
    if (event.persisted && worker !== null) {
      worker.disconnect();
      worker = null;
      tellPage({ disconnected: "the page was put into the back/forward cache" });
    }
  }
  window.addEventListener("pagehide", leftForTheCache);
  window.addEventListener("pageshow", leftForTheCache);

  document.addEventListener(toExtension, (event) => {
    const envelope = readEnvelope(event);
    if (envelope === null) {
      return;
    }
    if (envelope.hello === true) {
      tellPage({ hello: true });
    } else if ("message" in envelope) {
      try {
        worker ??= connect();
        worker.postMessage({ message: envelope.message });
      } catch (error) {
        // Too long for the browser's messaging, say: the page hears of it
        // as the error reply of its request, or it would wait forever.
        tellPage({ message: { id: envelope.message?.id ?? null,
                              error: "the browser cannot pass the message on: " + error.message } });
      }
    }
  });
})();
