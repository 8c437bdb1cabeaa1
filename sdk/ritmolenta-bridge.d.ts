// TypeScript declarations for `nativeBridge`, the object the Ритмолента desktop client gives
// every top-level document it shows. docs/player-integration.md says what the player page must
// do to be shown; docs/bridge-api.md says who may call what.
//
// Every call returns a promise that resolves with a JSON value or rejects with one string, the
// reason. The shapes below are what the client answers; the access gate may reject any call.
//
// These declarations are checked against a running client: every function declared here exists
// on the page's object, and every function there is declared. Keep one member per statement.
//
// Two ways to use them, both checked with `tsc --strict`:
// - a page of plain scripts: `/// <reference path="ritmolenta-bridge.d.ts" />`; the types are
//   then named through the namespace `Ritmolenta` (`Ritmolenta.BridgeEvent`);
// - a page built of modules: `import type { BridgeEvent } from './ritmolenta-bridge';`. An
//   import makes the file a module, so give it one (or `export {}`) only where the page is one.
// Either way the globals `nativeBridge` and `window.nativeBridge` are declared. Outside the
// client (a plain browser) there is no bridge: `window.nativeBridge` is then undefined, and
// the bare name `nativeBridge` is not defined at all, so test `window.nativeBridge` first.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** Stops a listener; resolves once the client has dropped it. */
export type Unlisten = () => Promise<null> | void;

export interface BridgeEvent<T = Json> {
  readonly event: string;
  /** The label of the window the event came from, or null when it came from none. */
  readonly windowLabel: string | null;
  readonly payload: T;
  readonly id: number;
}

export type EventHandler<T = Json> = (event: BridgeEvent<T>) => void;

export interface PhysicalPosition { x: number; y: number }
export interface PhysicalSize { width: number; height: number }

export interface Monitor {
  name: string | null;
  size: PhysicalSize;
  position: PhysicalPosition;
  scaleFactor: number;
}

export interface WindowOptions {
  label?: string;
  /** An absolute URL, or a path below the client's own origin. */
  url?: string;
  userAgent?: string;
  center?: boolean;
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  maxWidth?: number;
  maxHeight?: number;
  resizable?: boolean;
  maximizable?: boolean;
  minimizable?: boolean;
  closable?: boolean;
  title?: string;
  fullscreen?: boolean;
  focus?: boolean;
  transparent?: boolean;
  maximized?: boolean;
  visible?: boolean;
  decorations?: boolean;
  alwaysOnTop?: boolean;
  contentProtected?: boolean;
  skipTaskbar?: boolean;
  theme?: 'light' | 'dark' | null;
  titleBarStyle?: 'visible' | 'transparent' | 'overlay';
  hiddenTitle?: boolean;
  acceptFirstMouse?: boolean;
  tabbingIdentifier?: string;
  additionalBrowserArgs?: string;
}

export interface CloseRequest {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export interface WindowHandle {
  readonly label: string;
  /** The generic forms behind the named changes and queries below. */
  change(name: string, value?: Json): Promise<null>;
  query(name: string): Promise<Json>;
  /** Hears events from this window and events that carry no window. */
  listen<T = Json>(name: string, handler: EventHandler<T>): Promise<Unlisten>;
  once<T = Json>(name: string, handler: EventHandler<T>): Promise<Unlisten>;
  /** Hands an event to this handle's own listeners only; create() uses it for its outcome. */
  emitLocal(name: string, payload: Json): void;
  /** On the page's own window: holds the user's close requests until the handler has run. */
  onCloseRequested(handler: (request: CloseRequest) => void | Promise<void>): Promise<Unlisten>;

  scaleFactor(): Promise<number>;
  innerPosition(): Promise<PhysicalPosition>;
  outerPosition(): Promise<PhysicalPosition>;
  innerSize(): Promise<PhysicalSize>;
  outerSize(): Promise<PhysicalSize>;
  isFullscreen(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  isDecorated(): Promise<boolean>;
  isResizable(): Promise<boolean>;
  isMaximizable(): Promise<boolean>;
  isMinimizable(): Promise<boolean>;
  isClosable(): Promise<boolean>;
  isVisible(): Promise<boolean>;
  title(): Promise<string>;
  currentMonitor(): Promise<Monitor | null>;
  primaryMonitor(): Promise<Monitor | null>;
  availableMonitors(): Promise<Monitor[]>;
  theme(): Promise<'light' | 'dark' | null>;

  center(): Promise<null>;
  /** null stops a request; 1 asks critically, 2 informationally. */
  requestUserAttention(kind: 1 | 2 | null): Promise<null>;
  setResizable(value: boolean): Promise<null>;
  setMaximizable(value: boolean): Promise<null>;
  setMinimizable(value: boolean): Promise<null>;
  setClosable(value: boolean): Promise<null>;
  setTitle(title: string): Promise<null>;
  maximize(): Promise<null>;
  unmaximize(): Promise<null>;
  toggleMaximize(): Promise<null>;
  minimize(): Promise<null>;
  unminimize(): Promise<null>;
  show(): Promise<null>;
  hide(): Promise<null>;
  close(): Promise<null>;
  setDecorations(value: boolean): Promise<null>;
  setAlwaysOnTop(value: boolean): Promise<null>;
  setSize(size: PhysicalSize): Promise<null>;
  setMinSize(size: PhysicalSize | null): Promise<null>;
  setMaxSize(size: PhysicalSize | null): Promise<null>;
  setPosition(position: PhysicalPosition): Promise<null>;
  setFullscreen(value: boolean): Promise<null>;
  setFocus(): Promise<null>;
  setIcon(icon: Json): Promise<null>;
  setSkipTaskbar(value: boolean): Promise<null>;
}

export interface WindowApi {
  /** The handle of this page's own window. */
  current(): WindowHandle;
  /** A handle for any window, by label; it is not checked that the window exists. */
  get(label: string): WindowHandle;
  /** Returns at once; the handle's `window:created` or `window:creation-error` listeners learn the outcome. */
  create(label: string, options: WindowOptions): WindowHandle;
}

export interface EventApi {
  listen<T = Json>(name: string, handler: EventHandler<T>): Promise<Unlisten>;
  once<T = Json>(name: string, handler: EventHandler<T>): Promise<Unlisten>;
  /** Sends an event to every listener of every window. */
  emit(name: string, payload?: Json): Promise<null>;
}

export interface AppApi {
  /** The client's own version, for example "2.0.4". */
  getVersion(): Promise<string>;
  getName(): Promise<string>;
  /** The version of this bridge API (docs/player-integration.md says what a change promises). */
  getShellVersion(): Promise<string>;
}

export interface ProcessApi {
  /** Ends the client with this code (0 without one); never resolves. */
  exit(code?: number): Promise<never>;
}

export interface ClipboardApi {
  writeText(text: string): Promise<null>;
  /** The desktop clipboard's text, or null when it holds none. */
  readText(): Promise<string | null>;
}

export interface AskOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

export interface DialogApi {
  /** true when the user chose the first button. */
  ask(message: string, options?: AskOptions): Promise<boolean>;
}

export interface NotificationOptions {
  title: string;
  body?: string;
  icon?: string;
  sound?: string;
}

export interface NotificationApi {
  notify(options: NotificationOptions | string): Promise<null>;
  requestPermission(): Promise<'granted' | 'denied' | 'default'>;
  isPermissionGranted(): Promise<boolean>;
}

export interface HttpClientOptions {
  /** Milliseconds; 0 or absent: no limit of the client's own. */
  connectTimeout?: number;
  /** Default 5; 0 answers a redirect with the 3xx response itself. */
  maxRedirections?: number;
}

export type FormPart =
  | string
  | { type: 'Text'; value: string }
  | { type: 'File'; file: string | number[]; mime?: string; fileName?: string };

export type HttpBody =
  | { type: 'Json'; payload: Json }
  | { type: 'Text'; payload: string }
  | { type: 'Bytes'; payload: number[] }
  | { type: 'Form'; payload: { [name: string]: FormPart } };

export interface HttpRequest {
  method?: string;
  /** Must be an http or https address whose whole text ends with `/`. */
  url: string;
  headers?: { [name: string]: string };
  query?: { [name: string]: string };
  body?: HttpBody;
  /** Milliseconds for the whole request, redirects included; 0 or absent: no limit. */
  timeout?: number;
  /** 1 JSON, 2 text (the default), 3 bytes. */
  responseType?: 1 | 2 | 3;
}

export interface HttpResponse {
  url: string;
  status: number;
  ok: boolean;
  headers: { [name: string]: string };
  rawHeaders: { [name: string]: string[] };
  /**
   * responseType 1: the parsed body (null when empty); 2: the body as text; 3: the body's bytes,
   * in an array with a buffer of its own. A body asked for as bytes was an array of numbers
   * (number[]) before 3 January 2027.
   */
  data: Json | Uint8Array;
}

export interface HttpApi {
  createClient(options?: HttpClientOptions): Promise<number>;
  request(client: number, options: HttpRequest): Promise<HttpResponse>;
  dropClient(client: number): Promise<null>;
}

export interface ShellApi {
  /** mailto:, tel:, http:// or https:// addresses, in the desktop's handler or the one named. */
  open(address: string, openWith?: string): Promise<null>;
}

export interface NativeBridge {
  /** One of the program's commands: `evaluate_javascript` or `exit_application`. */
  invoke(command: string, args?: { [key: string]: Json }): Promise<Json>;
  call(module: string, operation: string, args?: { [key: string]: Json }): Promise<Json>;
  /** No extensions are registered; every call is rejected. */
  callExtension(extension: string, operation: string, args?: { [key: string]: Json }): Promise<Json>;
  readonly event: EventApi;
  readonly window: WindowApi;
  readonly clipboard: ClipboardApi;
  readonly app: AppApi;
  readonly process: ProcessApi;
  readonly dialog: DialogApi;
  readonly notification: NotificationApi;
  readonly http: HttpApi;
  readonly shell: ShellApi;
}

/** What the player page itself provides, so that the client can tell it is ready. */
export interface RitlenPlayerApi {
  isInitialized(): boolean;
}

// In a script that references this file, its types are `Ritmolenta.…`.
export as namespace Ritmolenta;

declare global {
  interface Window {
    /** Absent outside the client. */
    readonly nativeBridge?: NativeBridge;
    RitlenPlayer?: RitlenPlayerApi;
  }
  /** Absent outside the client, where naming it throws a ReferenceError. */
  const nativeBridge: NativeBridge | undefined;
}
