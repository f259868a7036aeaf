// Registration points for edition modules. A module imports this file and
// calls register() with a record of optional hooks (groups, actions,
// overviewTop, connect, frame, sourceLines); the screens read them back as
// they draw.

const plugins = [];

export function register(plugin) {
  if (plugin && typeof plugin === 'object') plugins.push(plugin);
}

export function registered() {
  return plugins.slice();
}
