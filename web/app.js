// The page's entry module. The screens, the device list, the host tab and the viewer are built
// here by the front end; until then the page shows its static markup only.
export {};
