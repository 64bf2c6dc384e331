// window.velmora: the page's way to the program. Injected ahead of the page's own scripts,
// inside a function scope that also holds the web channel client.
//
//   velmora.invoke(name, args)  -> Promise of the command's JSON answer; rejects with the
//                                  command's French error text (a plain string)
//   velmora.setFullscreen(on)   -> Promise of null
/* global QWebChannel, qt */
'use strict';

const pending = new Map();
const queued = [];
let shell = null;
let count = 0;
// Call ids stay unique across reloads of the page, whose old calls may still answer.
const prefix = Math.random().toString(36).slice(2) + ':';

new QWebChannel(qt.webChannelTransport, (channel) => {
  shell = channel.objects.shell;
  shell.answered.connect((id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(text);
      return;
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      call.reject('Réponse illisible du programme.');
      return;
    }
    call.resolve(value);
  });
  for (const send of queued.splice(0)) send();
});

function call(send) {
  return new Promise((resolve, reject) => {
    const id = prefix + (++count);
    pending.set(id, { resolve, reject });
    const go = () => send(shell, id);
    if (shell) go(); else queued.push(go);
  });
}

const api = Object.freeze({
  invoke(name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject('Arguments impossibles à transmettre.');
    }
    return call((s, id) => s.invoke(id, String(name), text === undefined ? '{}' : text));
  },
  setFullscreen(on) {
    return call((s, id) => s.setFullscreen(id, Boolean(on)));
  },
});

Object.defineProperty(window, 'velmora', { value: api, enumerable: true });
