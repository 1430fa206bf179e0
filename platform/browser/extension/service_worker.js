// Gives every page that connects its own quellix-host: one native-messaging
// port per content-script port, so that a page's instances live and die with
// the page. Host messages cross unchanged, wrapped in the envelopes the
// content script speaks: {message: M} both ways, and {disconnected: REASON}
// towards the page when the host has gone. A message that cannot be passed
// on to the host is answered with an error reply of its id.

const hostName = "org.quellix.host";
const pagePortName = "quellix-page";

chrome.runtime.onConnect.addListener((page) => {
  // Only our own content scripts can reach onConnect; the name keeps any
  // other port of ours from starting a host by mistake.
  if (page.name !== pagePortName) {
    page.disconnect();
    return;
  }
  const host = chrome.runtime.connectNative(hostName);
  let hostOpen = true;

  host.onMessage.addListener((message) => page.postMessage({ message }));
  host.onDisconnect.addListener(() => {
    hostOpen = false;
    const reason = chrome.runtime.lastError?.message ?? "quellix-host closed the connection";
    page.postMessage({ disconnected: reason });
    page.disconnect();
  });

  page.onMessage.addListener((envelope) => {
    if (!hostOpen || envelope === null || typeof envelope !== "object" || !("message" in envelope)) {
      return;
    }
    try {
      host.postMessage(envelope.message);
    } catch (error) {
      // The page would wait forever for a reply that cannot come.
      page.postMessage({ message: { id: envelope.message?.id ?? null,
                                    error: "the browser cannot pass the message on: " + error.message } });
    }
  });
  // The page has gone: closing the port closes the host's standard input,
  // and quellix-host shuts every instance down and exits.
  page.onDisconnect.addListener(() => {
    if (hostOpen) {
      hostOpen = false;
      host.disconnect();
    }
  });
});
