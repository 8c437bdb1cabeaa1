const mainWebviewLabel = 'main';
const appURL = 'https://@RITMO_SERVICE_AUTHORITY@/webplayer/';
const loaderWebview = nativeBridge.window.current();
const invoke = nativeBridge.invoke;

let mainWebView = null;
let appInitialized = false;

const readinessProbe = "nativeBridge.event.emit('RitlenPlayerInitialized', RitlenPlayer.isInitialized())";
const clipboardRebinding = 'navigator.clipboard.writeText = nativeBridge.clipboard.writeText;' +
  'navigator.clipboard.readText = nativeBridge.clipboard.readText;';

function loadAppWebView() {
  if (mainWebView === null) {
    mainWebView = nativeBridge.window.create(mainWebviewLabel, {
      url: appURL,
      title: 'Ритмолента | @RITMO_WEB_DOMAIN@',
      visible: false,
      fullscreen: false,
      decorations: true,
      resizable: true,
      minimizable: true,
      width: 800,
      height: 600,
      minWidth: 640,
      minHeight: 580,
      center: true,
    });
    mainWebView.listen('RitlenPlayerInitialized', (event) => {
      if (event.payload === true) {
        appInitialized = true;
        enableClipboard();
        mainWebView.show();
        loaderWebview.hide();
      } else {
        appInitialized = false;
      }
    });
    mainWebView.listen('window:created', () => setTimeout(checkAppLoaded, 100));
    mainWebView.listen('window:creation-error', () => setTimeout(checkAppLoaded, 100));
    mainWebView.listen('window:destroyed', () => exitApp());
  } else {
    loadUrl(appURL);
  }
}

function checkAppLoaded() {
  if (appInitialized) {
    return;
  }
  invoke('evaluate_javascript', { windowLabel: mainWebviewLabel, payload: readinessProbe });
  loadAppWebView();
  setTimeout(checkAppLoaded, 3000);
}

function enableClipboard() {
  invoke('evaluate_javascript', { windowLabel: mainWebviewLabel, payload: clipboardRebinding });
}

function loadUrl(url) {
  invoke('evaluate_javascript', { windowLabel: mainWebviewLabel, payload: `window.location.replace("${url}");` });
}

function exitApp() {
  mainWebView.close();
  loaderWebview.close();
  invoke('exit_application');
}

document.oncontextmenu = () => false;

loaderWebview.onCloseRequested((event) => {
  event.preventDefault();
  exitApp();
});

window.addEventListener('load', () => {
  if (!appInitialized) {
    loaderWebview.show();
  }
});

loadAppWebView();
