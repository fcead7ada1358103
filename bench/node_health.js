// The health answer of the backend, served by Node's own HTTP server on one
// loopback port (argv[2]), for bench/node_compare.sh.
const http = require('http');
const crypto = require('crypto');
const port = Number(process.argv[2] || 0);
http
  .createServer((req, res) => {
    const id = req.headers['x-request-id'] || crypto.randomUUID();
    const body = JSON.stringify({ code: 0, data: { status: 'ok', version: '0.1.0' }, request_id: id });
    res.writeHead(200, {
      'Content-Type': 'application/json; charset=utf-8',
      'Content-Length': Buffer.byteLength(body),
      'X-Request-ID': id,
    });
    res.end(body);
  })
  .listen(port, '127.0.0.1', function () {
    console.log(`listening ${this.address().port}`);
  });
