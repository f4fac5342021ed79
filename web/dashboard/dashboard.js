"use strict";
// The dashboard reads the plane only: /api/v1/status for the picture,
// /api/v1/events to follow talkers as they key up, /api/v1/lastheard for
// the table. Everything it shows comes from this server, which also knows
// the members that linked servers have in its rooms.

// talkers: room -> { callsign, serial } from the event stream; serial counts
// the events seen, so that a snapshot asked for before an event arrived
// cannot undo it.
// talking: room -> { callsign, since } for the transmission shown, since
// being the page's clock when it was first seen. uptime: the server's figure
// and the page's clock when it came, so that the page counts on between polls.
const state = {
  status: null, talkers: new Map(), connected: true, serial: 0,
  talking: new Map(), uptime: null,
};

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child);
  return node;
}

function setConnected(connected) {
  state.connected = connected;
  document.getElementById("connection").hidden = connected;
  document.body.classList.toggle("offline", !connected);
}

function duration(seconds) {
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m ${s % 60}s`;
}

// Minutes and seconds of a transmission: "0:07", "12:30".
function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

function talkingText(room) {
  const talk = state.talking.get(room);
  return `${talk.callsign} talking ${clock((performance.now() - talk.since) / 1000)}`;
}

// Once a second: the uptime and every running transmission move on without
// asking the server.
function tick() {
  if (state.uptime) {
    const seconds = state.uptime.seconds + (performance.now() - state.uptime.at) / 1000;
    document.getElementById("uptime").textContent = duration(seconds);
  }
  for (const line of document.querySelectorAll(".txtime")) {
    if (state.talking.has(line.dataset.room)) line.textContent = talkingText(line.dataset.room);
  }
}

function renderRooms() {
  const status = state.status;
  const link = status.link;
  const rooms = document.getElementById("rooms");
  rooms.replaceChildren();
  for (const room of status.rooms) {
    // A talker seen on the event stream wins over the snapshot's, which
    // may be older than the event.
    const heard = state.talkers.get(room.name);
    const talker = heard ? heard.callsign : room.talker;
    const list = el("ul", { class: "members" });
    for (const member of room.members) {
      const item = el("li", { "data-callsign": member.callsign },
                      el("span", { class: "call" }, member.callsign),
                      el("span", { class: "where" }, member.location));
      // While linked every member names its server; the ones on other
      // servers stand out.
      if (member.server) {
        const remote = link && link.enabled && member.server !== link.name;
        item.append(el("span", { class: remote ? "server remote" : "server" },
                       el("span", { class: "visually-hidden" }, "on server "), member.server));
        if (remote) item.dataset.server = member.server;
      }
      if (member.callsign === talker) item.classList.add("talking");
      list.append(item);
    }
    if (room.members.length === 0) list.append(el("li", { class: "empty" }, "nobody"));
    const card = el("article", { class: "room", "data-room": room.name },
                    el("h3", {}, room.name,
                       el("small", { "aria-label": `${room.members.length} members` },
                          String(room.members.length))),
                    list);
    const shown = state.talking.get(room.name);
    if (!talker) {
      state.talking.delete(room.name);
    } else if (!shown || shown.callsign !== talker) {
      state.talking.set(room.name, { callsign: talker, since: performance.now() });
    }
    if (talker) {
      card.classList.add("busy");
      card.append(el("p", { class: "txtime", "data-room": room.name }, talkingText(room.name)));
    }
    rooms.append(card);
  }
  for (const name of state.talking.keys())
    if (!status.rooms.some((room) => room.name === name)) state.talking.delete(name);
  const server = status.server;
  document.getElementById("domain").textContent = server.domain || "Kivox server";
  document.getElementById("comment").textContent = server.comment;
  document.getElementById("users").textContent =
    server.user_limit > 0 ? `${server.users_now} / ${server.user_limit}` : String(server.users_now);
  state.uptime = { seconds: server.uptime_seconds, at: performance.now() };
  document.getElementById("uptime").textContent = duration(server.uptime_seconds);
  document.getElementById("version").textContent = server.version;
  renderLink(link);
  document.title = `${server.domain || "Kivox"} – Kivox`;
}

// The link fact: hidden on a server without a link; otherwise its state,
// and while it is up how many servers are heard and which.
function renderLink(link) {
  const fact = document.getElementById("link-fact");
  fact.hidden = !(link && link.enabled);
  if (fact.hidden) return;
  const shown = document.getElementById("link");
  const count = link.servers.length;
  shown.textContent = link.up
    ? `up, ${count} ${count === 1 ? "server" : "servers"}` : link.state;
  shown.title = link.servers.map((peer) => peer.name).join(", ");
  shown.dataset.state = link.state;
  shown.classList.toggle("down", !link.up);
}

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
}

// A screen reader hears who keys up and when the room is clear again.
function announce(text) {
  document.getElementById("announce").textContent = text;
}

function setTalker(room, callsign) {
  state.talkers.set(room, { callsign, serial: ++state.serial });
  // Each key-up starts its own count, even by the station that just spoke.
  if (callsign) state.talking.set(room, { callsign, since: performance.now() });
  else state.talking.delete(room);
  if (state.status) renderRooms();
}

async function refreshStatus() {
  const asked = state.serial;
  try {
    state.status = await getJson("/api/v1/status");
    for (const [room, talker] of state.talkers)
      if (talker.serial <= asked) state.talkers.delete(room);
    renderRooms();
    setConnected(true);
  } catch (error) {
    setConnected(false);
  }
}

async function refreshHeard() {
  try {
    const { lastheard } = await getJson("/api/v1/lastheard?limit=20");
    const body = document.getElementById("heard");
    body.replaceChildren();
    for (const row of lastheard) {
      // A transmission heard over the link names its server beside the room.
      const room = row.server ? `${row.room} (${row.server})` : row.room;
      body.append(el("tr", { "data-callsign": row.callsign },
                     el("td", {}, row.callsign), el("td", {}, room),
                     el("td", {}, row.start.replace("T", " ").slice(0, 19)),
                     el("td", {}, `${row.duration_seconds.toFixed(1)} s`)));
    }
    if (lastheard.length === 0)
      body.append(el("tr", {}, el("td", { class: "empty", colspan: "4" }, "nobody yet")));
  } catch (error) {
    setConnected(false);
  }
}

let statusTimer = null;
function refreshStatusSoon() {
  clearTimeout(statusTimer);
  statusTimer = setTimeout(refreshStatus, 150);
}

function follow() {
  const events = new EventSource("/api/v1/events");
  events.onopen = () => {
    // Tells whoever watches the page that from now on no talker is missed.
    document.body.dataset.live = "true";
    setConnected(true);
    refreshStatus();
    refreshHeard();
  };
  // The browser retries on its own; the page says so meanwhile.
  events.onerror = () => {
    delete document.body.dataset.live;
    setConnected(false);
  };
  events.addEventListener("txstart", (message) => {
    const event = JSON.parse(message.data);
    setTalker(event.room, event.callsign);
    announce(`${event.callsign} is talking in ${event.room}`);
  });
  events.addEventListener("txend", (message) => {
    const event = JSON.parse(message.data);
    setTalker(event.room, null);
    announce(`${event.callsign} stopped talking in ${event.room}`);
    // The history writer keeps up to a second's worth before it commits.
    setTimeout(refreshHeard, 1500);
  });
  // Events were lost while the page was away (more than the server keeps
  // for a reconnect, or a restart): what it shows must be read again.
  events.addEventListener("reset", () => {
    refreshStatus();
    refreshHeard();
  });
  events.addEventListener("join", refreshStatusSoon);
  events.addEventListener("leave", refreshStatusSoon);
}

refreshStatus();
refreshHeard();
follow();
setInterval(refreshStatus, 10000);
setInterval(tick, 1000);
setInterval(refreshHeard, 30000);
