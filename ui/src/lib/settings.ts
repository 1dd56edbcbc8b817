// The page's stored settings and the calls that hand them to the back end.
import { invoke } from './bridge';

export const kStorageKeys = {
  server: 'zarvi.server',
  name: 'zarvi.name',
  input: 'zarvi.input',
  output: 'zarvi.output',
  processing: 'zarvi.processing',
} as const;

export type NoiseSuppression = 'off' | 'standard' | 'strong';

export interface Processing {
  echo_cancellation: boolean;
  noise_suppression: NoiseSuppression;
  auto_gain: boolean;
}

// A device name, or null for the system default.
export interface DeviceChoice {
  input: string | null;
  output: string | null;
}

export const kDefaultProcessing: Readonly<Processing> = Object.freeze({
  echo_cancellation: true,
  noise_suppression: 'standard',
  auto_gain: true,
});

const kNoiseSuppressions: readonly string[] = ['off', 'standard', 'strong'];

export function load_device_choice(): DeviceChoice {
  return {
    input: localStorage.getItem(kStorageKeys.input),
    output: localStorage.getItem(kStorageKeys.output),
  };
}

export async function save_device_choice(choice: DeviceChoice): Promise<void> {
  store_or_remove(kStorageKeys.input, choice.input);
  store_or_remove(kStorageKeys.output, choice.output);
  await invoke('set_audio_devices', { input: choice.input, output: choice.output });
}

// A stored value is taken member by member; anything unusable gives the default.
export function load_processing_choice(): Processing {
  let stored: unknown;
  try {
    stored = JSON.parse(localStorage.getItem(kStorageKeys.processing) ?? '{}');
  } catch {
    return { ...kDefaultProcessing };
  }
  if (stored === null) return { ...kDefaultProcessing };
  const member = (key: keyof Processing): unknown =>
    typeof stored === 'object' && Object.hasOwn(stored, key)
      ? (stored as Record<string, unknown>)[key]
      : undefined;
  const echo_cancellation = member('echo_cancellation');
  const noise_suppression = member('noise_suppression');
  const auto_gain = member('auto_gain');
  return {
    echo_cancellation: typeof echo_cancellation === 'boolean' ? echo_cancellation : true,
    noise_suppression:
      typeof noise_suppression === 'string' && kNoiseSuppressions.includes(noise_suppression)
        ? (noise_suppression as NoiseSuppression)
        : 'standard',
    auto_gain: typeof auto_gain === 'boolean' ? auto_gain : true,
  };
}

export async function save_processing_choice(processing: Processing): Promise<void> {
  // Written member by member so the stored text keeps one order and no strays.
  const normal: Processing = {
    echo_cancellation: processing.echo_cancellation,
    noise_suppression: processing.noise_suppression,
    auto_gain: processing.auto_gain,
  };
  localStorage.setItem(kStorageKeys.processing, JSON.stringify(normal));
  await invoke('set_audio_processing', { processing: normal });
}

export function load_connect_fields(default_server: string): { server: string; name: string } {
  return {
    server: localStorage.getItem(kStorageKeys.server) ?? default_server,
    name: localStorage.getItem(kStorageKeys.name) ?? '',
  };
}

export function save_connect_fields(server: string, name: string): void {
  localStorage.setItem(kStorageKeys.server, server);
  localStorage.setItem(kStorageKeys.name, name);
}

function store_or_remove(key: string, value: string | null): void {
  if (value === null) localStorage.removeItem(key);
  else localStorage.setItem(key, value);
}
