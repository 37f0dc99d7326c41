// The deployment files as a cluster and a balancer would read them, with no cluster here: every
// Kubernetes manifest against the Kubernetes OpenAPI schemas (kubernetes-models validates types,
// required members and enums; its generated TypeScript types, checked with tsc, refuse members the
// API does not know, as a strict apply would), then what the schemas cannot see: the pieces
// naming each other, the probes, the security context, the balancer's discovery; and both
// HAProxy configurations through haproxy's own checker.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import YAML from "yaml";

const here = path.dirname(fileURLToPath(import.meta.url));
const deploy = process.env.YX_DEPLOY_DIR ?? path.join(here, "../../deploy");
const haproxy = process.env.HAPROXY ?? "haproxy";
const k8sDir = path.join(deploy, "kubernetes");

// Every document of every manifest, with where it came from.
const docs = fs
  .readdirSync(k8sDir)
  .filter((f) => /\.ya?ml$/.test(f))
  .sort()
  .flatMap((file) =>
    YAML.parseAllDocuments(fs.readFileSync(path.join(k8sDir, file), "utf8")).map((d, i) => {
      assert.deepEqual(d.errors, [], `${file}: YAML errors`);
      return { where: `${file} #${i + 1}`, obj: d.toJS() };
    }),
  );

// "apps/v1" → "kubernetes-models/apps/v1/<Kind>"; the core group "v1" → "kubernetes-models/v1/<Kind>".
const modelPath = ({ apiVersion, kind }) => `kubernetes-models/${apiVersion}/${kind}`;

function one(kind, name) {
  const found = docs.filter((d) => d.obj.kind === kind && (!name || d.obj.metadata?.name === name));
  assert.equal(found.length, 1, `exactly one ${kind} ${name ?? ""}`);
  return found[0].obj;
}

test("every manifest satisfies the Kubernetes schema of its kind", async () => {
  assert.ok(docs.length >= 7, `found ${docs.length} documents`);
  for (const { where, obj } of docs) {
    let Model;
    try {
      Model = (await import(modelPath(obj)))[obj.kind];
    } catch {
      assert.fail(`${where}: no schema for ${obj.apiVersion} ${obj.kind}`);
    }
    try {
      new Model(obj).validate();
    } catch (e) {
      assert.fail(`${where}: ${e.message}`);
    }
  }
});

test("no manifest has a member its kind does not know", () => {
  // One typed constant per document; an object literal with an unknown member anywhere inside
  // is a type error, reported on the document's own line.
  const lines = [];
  const whereOfLine = [];
  docs.forEach(({ where, obj }, i) => {
    const type = `I${obj.kind}`;
    lines.push(`import type { ${type} as T${i} } from "${modelPath(obj)}";`);
    whereOfLine.push(null);
  });
  docs.forEach(({ where, obj }, i) => {
    for (const line of `export const d${i}: T${i} = ${JSON.stringify(obj, null, 1)};`.split("\n")) {
      lines.push(line);
      whereOfLine.push(where);
    }
  });
  const file = path.join(here, "__manifests__.ts");
  const source = lines.join("\n");
  const options = {
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    types: [],
  };
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (name, lang, ...rest) =>
    name === file ? ts.createSourceFile(name, source, lang) : getSourceFile(name, lang, ...rest);
  const fileExists = host.fileExists.bind(host);
  host.fileExists = (name) => name === file || fileExists(name);
  const program = ts.createProgram([file], options, host);
  const problems = ts.getPreEmitDiagnostics(program).map((d) => {
    const text = ts.flattenDiagnosticMessageText(d.messageText, "\n");
    if (!d.file || d.file.fileName !== file) return text;
    const { line } = d.file.getLineAndCharacterOfPosition(d.start);
    return `${whereOfLine[line] ?? "imports"}: ${lines[line].trim()}\n  ${text}`;
  });
  assert.deepEqual(problems, []);
});

test("the replicas: probes, security context, environment and the headless Service", () => {
  const sts = one("StatefulSet", "yx-mcp");
  const pod = sts.spec.template.spec;
  const [c] = pod.containers;
  const labels = sts.spec.template.metadata.labels;

  // The browser refuses root; Chromium's sandbox needs its user namespaces, nothing more.
  assert.equal(pod.securityContext.runAsNonRoot, true);
  assert.ok(pod.securityContext.runAsUser > 0);
  assert.equal(c.securityContext.allowPrivilegeEscalation, false);
  assert.deepEqual(c.securityContext.capabilities.drop, ["ALL"]);
  assert.equal(c.securityContext.privileged ?? false, false);
  assert.match(c.resources.limits.memory, /^\d+(Mi|Gi)$/);

  const port = c.ports.find((p) => p.name === "http");
  assert.ok(port, "a port named http");
  assert.deepEqual(c.livenessProbe.httpGet, { path: "/healthz", port: "http" });
  assert.deepEqual(c.startupProbe.httpGet, { path: "/healthz", port: "http" });
  assert.deepEqual(c.readinessProbe.httpGet, { path: "/readyz", port: "http" });

  // The environment: the ConfigMap and the Secret it names exist and hold what the server needs
  // to start on a non-loopback address (it refuses one without tokens).
  const cmName = c.envFrom.find((e) => e.configMapRef).configMapRef.name;
  const env = one("ConfigMap", cmName).data;
  const known = new Set([
    "YX_DISPLAY", "YX_SECRETS", "YX_MCP_HTTP_ADDR", "YX_MCP_ALLOWED_ORIGINS",
    "YX_MCP_AUTHORIZATION_SERVERS", "YX_MCP_API_TOKENS", "YX_MCP_JWKS_URL", "YX_MCP_OAUTH_ISSUER",
    "YX_MCP_OAUTH_AUDIENCE", "YX_MCP_ALLOW_UNAUTHENTICATED", "YX_MCP_MAX_SESSIONS",
  ]);
  for (const name of Object.keys(env)) assert.ok(known.has(name), `unknown variable ${name}`);
  assert.equal(env.YX_MCP_HTTP_ADDR.split(":").pop(), String(port.containerPort));
  assert.doesNotMatch(env.YX_MCP_HTTP_ADDR, /^(127\.|localhost|\[::1\])/);
  const tokens = c.env.find((e) => e.name === "YX_MCP_API_TOKENS").valueFrom.secretKeyRef;
  const secret = one("Secret", tokens.name);
  assert.ok(tokens.key in secret.stringData, `the Secret holds ${tokens.key}`);

  // Every path Chromium writes to is a volume: the root file system is read-only.
  assert.equal(c.securityContext.readOnlyRootFilesystem, true);
  const home = c.env.find((e) => e.name === "HOME").value;
  const mounts = c.volumeMounts.map((m) => m.mountPath);
  for (const p of ["/tmp", "/dev/shm", home]) assert.ok(mounts.includes(p), `${p} is mounted`);
  for (const m of c.volumeMounts) {
    assert.ok(pod.volumes.some((v) => v.name === m.name), `volume ${m.name}`);
  }

  // The headless Service names every pod, ready or not: a full replica keeps its sessions.
  const svc = one("Service", sts.spec.serviceName);
  assert.equal(svc.spec.clusterIP, "None");
  assert.equal(svc.spec.publishNotReadyAddresses, true);
  assert.deepEqual(svc.spec.selector, sts.spec.selector.matchLabels);
  for (const [k, v] of Object.entries(svc.spec.selector)) assert.equal(labels[k], v);
  assert.ok(svc.spec.ports.some((p) => p.name === "http" && p.targetPort === "http"));
});

// Runs haproxy's configuration check with the given environment.
function haproxyCheck(cfgText, env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "yx-haproxy-check-"));
  try {
    const cfg = path.join(dir, "haproxy.cfg");
    fs.writeFileSync(cfg, cfgText);
    return execFileSync(haproxy, ["-c", "-f", cfg], {
      env: { PATH: process.env.PATH, ...env },
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
  } catch (e) {
    assert.fail(`haproxy -c failed:\n${e.stdout}${e.stderr}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test("the balancer in the cluster finds the replicas through the headless Service", () => {
  const deployment = one("Deployment", "yx-mcp-haproxy");
  const pod = deployment.spec.template.spec;
  const [c] = pod.containers;
  assert.equal(deployment.spec.replicas, 1, "one balancer: its table of sessions is its own");
  assert.equal(pod.securityContext.runAsNonRoot, true);

  // The configuration it reads is the ConfigMap it mounts.
  const mount = c.volumeMounts.find((m) => m.name === "config");
  const cmName = pod.volumes.find((v) => v.name === "config").configMap.name;
  const cfg = one("ConfigMap", cmName).data["haproxy.cfg"];
  assert.equal(c.args[c.args.indexOf("-f") + 1], `${mount.mountPath}/haproxy.cfg`);
  assert.ok(c.env.some((e) => e.name === "POD_NAMESPACE" && e.valueFrom.fieldRef));

  // Discovery through the SRV records of the replicas' port on the headless Service.
  const sts = one("StatefulSet", "yx-mcp");
  assert.ok(
    cfg.includes(`"_http._tcp.${sts.spec.serviceName}.\${POD_NAMESPACE}.svc.cluster.local"`),
    "server-template names the headless Service",
  );
  const bind = /bind :(\d+)/.exec(cfg)[1];
  assert.equal(String(c.ports.find((p) => p.name === "http").containerPort), bind);
  const svc = one("Service", "yx-mcp-haproxy");
  assert.deepEqual(svc.spec.selector, deployment.spec.selector.matchLabels);

  const out = haproxyCheck(cfg, { POD_NAMESPACE: "yx" });
  assert.match(out, /Configuration file is valid/);
});

test("both balancer configurations route and check alike", () => {
  const standalone = fs.readFileSync(path.join(deploy, "haproxy/haproxy.cfg"), "utf8");
  const inCluster = one("ConfigMap", "yx-mcp-haproxy").data["haproxy.cfg"];
  // The rules that keep a session on its replica and tell full and dead replicas apart.
  const rules = (cfg) =>
    cfg
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => /^(balance|stick |http-check|option (httpchk|redispatch)|retries|timeout)/.test(l))
      .map((l) => l.replace(/ peers \S+$/, ""));
  assert.deepEqual(rules(inCluster), rules(standalone));
  assert.ok(rules(standalone).includes("stick store-response res.hdr(mcp-session-id)"));

  // Checked with its defaults, and with the settings the balancer test gives it.
  assert.match(haproxyCheck(standalone, {}), /Configuration file is valid/);
  const out = haproxyCheck(standalone, {
    YX_HAPROXY_BIND: "127.0.0.1:1",
    YX_REPLICA_1: "127.0.0.1:2",
    YX_REPLICA_2: "127.0.0.1:3",
    YX_HAPROXY_PEER: "lb-a",
    YX_HAPROXY_PEER_ADDR: "127.0.0.1:4",
    YX_HAPROXY_STATS_SOCKET: path.join(os.tmpdir(), "unused.sock"),
    YX_HAPROXY_CHECK_INTER: "500ms",
  });
  assert.doesNotMatch(out, /WARNING|ALERT/);
});
