// A stand-in for the shell's bridge: it records every call, answers from a
// table of responses, can hold answers back, and plays "state" events.
import type { Page } from 'playwright-core';

export type Response = { value: unknown } | { error: string } | { hold: true };

export interface StandInSetup {
  responses?: Record<string, Response>;
  storage?: Record<string, string>;
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export const kInitialSnapshot = {
  connected: false,
  server: '',
  name: '',
  rooms: [],
  muted: false,
  deafened: false,
  voice: null,
  reconnecting: null,
  rejoin_room: null,
  error: null,
};

// Runs inside every document before its scripts; the page under test carries
// its setup in the query. The call log lives in session storage, so it
// survives a reload.
export function install_stand_in() {
  const text = new URLSearchParams(location.search).get('stand-in');
  if (text === null) return;
  const setup: StandInSetup = JSON.parse(text);
  const kLog = 'stand-in.calls';
  if (sessionStorage.getItem(kLog) === null) {
    sessionStorage.setItem(kLog, '[]');
    for (const [key, value] of Object.entries(setup.storage ?? {}))
      localStorage.setItem(key, value);
  }
  const record = (command: string, args: unknown) => {
    const log = JSON.parse(sessionStorage.getItem(kLog)!);
    log.push({ command, args: JSON.parse(JSON.stringify(args)) });
    sessionStorage.setItem(kLog, JSON.stringify(log));
  };
  const responses: Record<string, Response> = { ...setup.responses };
  const pending: {
    command: string;
    resolve: (v: unknown) => void;
    reject: (e: unknown) => void;
  }[] = [];
  const listeners = new Map<number, { event: string; handler: (payload: unknown) => void }>();
  let next_listener = 0;

  const settle = (
    response: Response,
    resolve: (v: unknown) => void,
    reject: (e: unknown) => void,
  ) => {
    if ('error' in response) reject(response.error);
    else if ('value' in response) resolve(structuredClone(response.value));
  };

  (globalThis as Record<string, unknown>).__ZARVI__ = {
    invoke(command: string, args: Record<string, unknown>) {
      record(command, args);
      return new Promise((resolve, reject) => {
        const response = responses[command] ?? { value: null };
        if ('hold' in response) pending.push({ command, resolve, reject });
        else settle(response, resolve, reject);
      });
    },
    listen(event: string, handler: (payload: unknown) => void) {
      record('listen', { event });
      const id = next_listener++;
      listeners.set(id, { event, handler });
      return Promise.resolve(() => {
        record('unlisten', { event });
        listeners.delete(id);
      });
    },
  };
  (globalThis as Record<string, unknown>).__stand_in__ = {
    respond(command: string, response: Response) {
      responses[command] = response;
    },
    // Settles the oldest held call of that command; false when there is none.
    settle(command: string, response: Response) {
      const index = pending.findIndex((call) => call.command === command);
      if (index < 0) return false;
      const [call] = pending.splice(index, 1);
      settle(response, call.resolve, call.reject);
      return true;
    },
    emit(event: string, payload: unknown) {
      for (const listener of listeners.values())
        if (listener.event === event) listener.handler(structuredClone(payload));
    },
  };
}

interface InPage {
  respond(command: string, response: Response): void;
  settle(command: string, response: Response): boolean;
  emit(event: string, payload: unknown): void;
}

type PageGlobals = typeof globalThis & { __stand_in__: InPage };

export class StandIn {
  constructor(private readonly page: Page) {}

  async calls(): Promise<Call[]> {
    return this.page.evaluate(() => JSON.parse(sessionStorage.getItem('stand-in.calls')!));
  }

  async calls_of(command: string): Promise<Record<string, unknown>[]> {
    return (await this.calls()).filter((call) => call.command === command).map((call) => call.args);
  }

  async clear_calls(): Promise<void> {
    await this.page.evaluate(() => sessionStorage.setItem('stand-in.calls', '[]'));
  }

  async respond(command: string, response: Response): Promise<void> {
    await this.page.evaluate(([c, r]) => (globalThis as PageGlobals).__stand_in__.respond(c, r), [
      command,
      response,
    ] as const);
  }

  // Waits until a call of that command is held, then settles it.
  async settle(command: string, response: Response): Promise<void> {
    await this.page.waitForFunction(
      ([c, r]) => (globalThis as PageGlobals).__stand_in__.settle(c, r),
      [command, response] as const,
    );
  }

  async emit_state(snapshot: unknown): Promise<void> {
    await this.page.evaluate(
      (s) => (globalThis as PageGlobals).__stand_in__.emit('state', s),
      snapshot,
    );
  }

  async storage(): Promise<Record<string, string>> {
    return this.page.evaluate(() => ({ ...localStorage }));
  }
}
