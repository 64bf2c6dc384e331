// The page's entry module. The screens, the device list, the host tab and the viewer are built
// here by the front end; until then the page shows its static markup only.
import { createRequest } from './session.js';
import './tools.js';

// The shell's command bridge, absent when the page runs outside the program, and the request
// object through which every call of the rendezvous server goes.
export const invoke = globalThis.velmora?.invoke;
export const request = invoke ? createRequest(invoke) : null;
