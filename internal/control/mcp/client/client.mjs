// Drives `vantrel mcp` with the official MCP client and prints what it saw
// as one JSON line:
//   node client.mjs <plan.json>
// The plan: {"command", "args", "env", "list": bool, "calls": [{"name",
// "arguments"}], "validate": [{"tool", "arguments"}], "burst": {"name",
// "arguments", "count"}}. The burst's calls are all sent at once; its result
// counts the answers by "isError:text". The client checks
// every answer against the protocol's schemas; each listed tool's
// inputSchema is checked against the JSON Schema meta-schema and compiled
// with the SDK's own ajv, and the validate entries are run through them.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import Ajv from 'ajv';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args ?? [],
  env: { ...process.env, ...(plan.env ?? {}) },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (d) => { stderr += d; });

const out = {};
const client = new Client({ name: 'vantrel-test', version: '1.0.0' });
try {
  await client.connect(transport);
  out.serverInfo = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  if (plan.list) {
    try {
      const { tools } = await client.listTools();
      out.tools = tools.map((t) => t.name);
      out.inWindow = tools.filter((t) => t.inputSchema?.properties?.in_window).map((t) => t.name);
      out.schemaErrors = [];
      const meta = new Ajv({ strict: false });
      const sdk = new AjvJsonSchemaValidator();
      const validators = {};
      for (const t of tools) {
        if (!meta.validateSchema(t.inputSchema)) out.schemaErrors.push(`${t.name}: ${meta.errorsText(meta.errors)}`);
        try {
          validators[t.name] = sdk.getValidator(t.inputSchema);
        } catch (e) {
          out.schemaErrors.push(`${t.name}: ${e.message}`);
        }
      }
      out.compiled = Object.keys(validators).length;
      out.valid = (plan.validate ?? []).map((v) => validators[v.tool]?.(v.arguments).valid ?? null);
    } catch (e) {
      out.listError = { code: e.code ?? null, message: e.message };
    }
  }
  out.calls = [];
  for (const c of plan.calls ?? []) {
    try {
      const r = await client.callTool({ name: c.name, arguments: c.arguments });
      out.calls.push({ name: c.name, isError: r.isError ?? false, text: r.content?.[0]?.text ?? null });
    } catch (e) {
      out.calls.push({ name: c.name, error: e.message, code: e.code ?? null });
    }
  }
  if (plan.burst) {
    const b = plan.burst;
    const answers = await Promise.all(Array.from({ length: b.count }, () =>
      client.callTool({ name: b.name, arguments: b.arguments }, undefined, { timeout: 120000 })
        .then((r) => `${r.isError ?? false}:${r.content?.[0]?.text ?? null}`, (e) => `thrown:${e.message}`)));
    out.burst = {};
    for (const a of answers) out.burst[a] = (out.burst[a] ?? 0) + 1;
  }
} catch (e) {
  out.failed = e.message;
} finally {
  await client.close().catch(() => {});
}
out.stderr = stderr;
console.log(JSON.stringify(out));
