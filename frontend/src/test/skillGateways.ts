// For tests: machines' gateways behind the shell double, answering the skills methods from an
// in-memory store per machine, with a hook to fail or hold any method on any machine.

import { shell } from "./shellDouble";

export type FakeSkill = { name: string; hash: string; updated_at: number; description?: string; source?: string | null; files?: Array<{ path: string; data: string }> };
export type FakeHost = {
  skills: FakeSkill[];
  removed: Array<{ name: string; deleted_at: number }>;
  staged: Array<{ name: string; hash: string; files: unknown[] }>;
  /** Extra fields of the `skills.list` answer. */
  extra?: Record<string, unknown>;
};

export type Override = (host: string, method: string, params: Record<string, unknown>) => unknown;

export const METHOD_NOT_FOUND = { type: "rpc", code: -32601, message: "method not found" };

export function fakeGateways(hosts: Record<string, Partial<FakeHost>>, override?: Override) {
  const state: Record<string, FakeHost> = {};
  for (const [id, host] of Object.entries(hosts)) state[id] = { skills: [], removed: [], staged: [], ...host };
  const listOf = (h: FakeHost) => ({ ...h.extra, skills: h.skills, removed: h.removed });
  shell().handle("gw_request", async (args) => {
    const host = String(args.hostId);
    const method = String(args.method);
    const params = (args.params ?? {}) as Record<string, unknown>;
    if (override !== undefined) {
      const answer = await override(host, method, params);
      if (answer !== undefined) return answer;
    }
    const h = state[host];
    if (h === undefined) throw { type: "not_connected", host_id: host, message: `${host} is not connected` };
    const name = String(params.name ?? "");
    switch (method) {
      case "skills.list":
        return listOf(h);
      case "skills.export": {
        const skill = h.skills.find((s) => s.name === name);
        if (skill === undefined) throw { type: "rpc", code: -32000, message: `no skill ${name}` };
        return { name, hash: skill.hash, updated_at: skill.updated_at, source: skill.source ?? null, files: skill.files ?? [] };
      }
      case "skills.stage":
        h.staged.push({ name, hash: String(params.hash), files: params.files as unknown[] });
        return {};
      case "skills.commit": {
        const files = h.staged.filter((s) => s.name === name && s.hash === params.hash).flatMap((s) => s.files) as FakeSkill["files"];
        h.skills = [...h.skills.filter((s) => s.name !== name), { name, hash: String(params.hash), updated_at: Number(params.updated_at), files }];
        h.removed = h.removed.filter((r) => r.name !== name);
        return { applied: true };
      }
      case "skills.remove":
        h.skills = h.skills.filter((s) => s.name !== name);
        h.removed = [...h.removed.filter((r) => r.name !== name), { name, deleted_at: Number(params.deleted_at) }];
        return { applied: true };
      default:
        throw METHOD_NOT_FOUND;
    }
  });
  return state;
}

export const gatewayCalls = () =>
  shell()
    .callsOf("gw_request")
    .map((c) => ({ host: String(c.hostId), method: String(c.method), params: (c.params ?? {}) as Record<string, unknown> }));

/** A promise the test settles when it wants to look at the state in between. */
export function deferred<T = unknown>() {
  let resolve: (value: T) => void = () => {};
  let reject: (reason: unknown) => void = () => {};
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
