// Minimal broadcast relay used as the reference in the live bench: every frame a client sends
// goes to every connected client (the sender included), as the live room does with a
// broadcast. Listens on 127.0.0.1 and an ephemeral port, printed on the first line.
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
wss.on('listening', () => console.log(wss.address().port));
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    for (const c of wss.clients) c.send(data, { binary: isBinary });
  });
});
