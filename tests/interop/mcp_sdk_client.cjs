// An MCP client of the pinned SDK against the backend's MCP endpoint over
// streamable HTTP: node mcp_sdk_client.cjs <url> <access token>
// (NODE_PATH names the folder holding node_modules). Lists the tools, calls
// "hi" (answers text) and "fail" (fails), pings, and prints one JSON line
// with what it saw; any failure exits non-zero with the reason.
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

async function main() {
  const [url, token] = process.argv.slice(2);
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'sdk-check', version: '1.0.0' });
  await client.connect(transport);
  const listed = await client.listTools();
  const hi = await client.callTool({ name: 'hi', arguments: {} });
  const fail = await client.callTool({ name: 'fail', arguments: {} });
  const ping = await client.ping();
  const out = {
    server: client.getServerVersion(),
    protocol: transport.protocolVersion ?? null,
    tools: listed.tools.map((t) => t.name),
    hi: { text: hi.content[0].text, isError: hi.isError ?? false },
    fail: { text: fail.content[0].text, isError: fail.isError ?? false },
    ping,
  };
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((err) => {
  process.stderr.write(`sdk client failed: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
});
