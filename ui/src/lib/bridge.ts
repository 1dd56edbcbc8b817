// The only module that touches the shell's bridge. The shell injects
// `window.__ZARVI__` before the page runs; tests put a stand-in there.

export type Unlisten = () => void | Promise<void>;

export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  var __ZARVI__: ShellBridge | undefined;
}

const kMissingBridge = 'the shell bridge is missing';

// A rejection's text: the shell rejects with the error text itself.
export function error_text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const bridge = globalThis.__ZARVI__;
  if (!bridge) throw kMissingBridge;
  try {
    return (await bridge.invoke(command, args)) as T;
  } catch (reason) {
    throw error_text(reason);
  }
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = globalThis.__ZARVI__;
  if (!bridge) throw kMissingBridge;
  return bridge.listen(event, (payload) => handler(payload as T));
}
