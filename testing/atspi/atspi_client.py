#!/usr/bin/python3
"""An assistive tool in a test: reads one program's windows over the AT-SPI bus, as a screen
reader does, and runs actions there.

    atspi_client.py walk PID         every shown object of the program's windows, one JSON array
    atspi_client.py act PID ACTION   runs the first shown object's action named ACTION
    atspi_client.py names PID        the counts of shown windows and of shown, enabled controls and
                                     focus stops, and those without a name (windows: without a
                                     title of their own) or, for check boxes, with the name of
                                     another one in their window, as JSON
    atspi_client.py report PID       the same as text
    atspi_client.py combos PID       every shown combo box of the program's windows: its name, the
                                     names of the entries of its option list that read as selected
                                     (its value, as a screen reader reads it) and its extents, as JSON
    atspi_client.py focused PID      the shown object of the program that holds the focus: its
                                     role, name and extents, as JSON (null when none does)
    atspi_client.py next-focus PID [ACTION]
                                     writes "ready" once registered, then the first object of the
                                     program that takes the focus after it, with the names of
                                     its window and of the objects between, its extents and its
                                     actions and states (a combo box: and its selected entries), as
                                     JSON (null after a wait); popups, which are
                                     outside the program's windows' list, are met this way, as a
                                     screen reader meets them. With ACTION, runs that action of
                                     the object, as a screen reader acts on what it has just said
    atspi_client.py popup-names PID  writes "ready" once registered and "heard" once an object of
                                     the program took the focus; then reads "X Y W H" from stdin,
                                     where the popup that holds that object stands on the screen,
                                     and writes the names walk (as `names`) of that popup, with
                                     its role and name, as JSON (null after a wait)
    atspi_client.py last-focus PID   as next-focus, but goes on listening until the focus has rested
                                     for a moment, and writes the last object that took it: where a
                                     screen reader's speech ends after a key
    atspi_client.py every-focus PID  as last-focus, but writes every object that took the focus
                                     meanwhile, in order, as a JSON array (empty when none did)
    atspi_client.py focus-steps PID  writes "ready" once registered, then a JSON line for each object
                                     of the program that takes the focus (its role, name and
                                     extents, and a combo box's value, read as it is heard), until
                                     stdin closes: a screen reader whose user listens to each stop
                                     before the next key
    atspi_client.py walk-on PID      writes "ready" once the program is found, then walks every shown
                                     object of its windows (cells included) every half second, as a
                                     reader that reviews the window while its user types does, and
                                     writes one line per walk (the count of objects met) until
                                     stdin closes
    atspi_client.py listen [FD]      listens to every event of every program, as a screen reader
                                     does, until it is ended; writes "ready" to FD (else stdout)
                                     once registered

Run it inside atspi_session.py (its bus) with the Debian interpreter (/usr/bin/python3), which has
pyatspi. The program answers on its own UI thread, so it must keep its event loop running meanwhile.
The answer goes to stdout; exit status 0 when the program was found (and for `act`, when the action
was found and run), else 1.
"""

import json
import os
import signal
import sys
import time

import pyatspi

FIND_TIMEOUT_S = 20
MAX_NODES = 50000
MAX_DEPTH = 60

# Roles a user acts on or types into.
CONTROL_ROLES = {
    "push button", "toggle button", "check box", "radio button", "combo box", "text", "entry",
    "password text", "spin button", "slider", "dial", "page tab", "link", "menu item",
    "check menu item", "radio menu item", "table", "tree table", "list", "tree", "list box",
}
# Roles whose name is the content they hold (a cell, an entry of a list): read with their header.
CONTENT_ROLES = {"table cell", "list item", "tree item", "column header", "row header",
                 "table column header", "table row header"}
# The roles whose children are cells or entries of a list.
HOLDER_ROLES = {"table", "tree table", "list", "tree", "list box"}
# A window titled by the program's name alone has no title of its own.
PROGRAM_NAME = "quorvel"


def application(pid):
    """The program's application object on the bus, once it has registered (None after a wait)."""
    deadline = time.monotonic() + FIND_TIMEOUT_S
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        time.sleep(0.2)
    return None


def states_of(node):
    s = node.getState()
    return {pyatspi.stateToString(v) for v in s.getStates()}


def actions_of(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return None, []
    return action, [action.getName(i) for i in range(action.nActions)]


def text(value):
    return value if value is not None else ""


def walk(app, cells=True, roots=None):
    """Every shown object below the program's windows (or below `roots`, when given), depth first,
    with the window it is in; without the cells of tables and lists unless `cells`."""
    out = []

    def visit(node, path, window, depth):
        if node is None or len(out) >= MAX_NODES or depth > MAX_DEPTH:
            return
        # An object the program removes while it is read (a tab made anew) answers no more: it is
        # passed over, as one already gone is.
        try:
            states = states_of(node)
            role = node.getRoleName()
            if "showing" not in states and depth > 0:
                return
            name = text(node.name)
            description = text(node.description)
            _, actions = actions_of(node)
        except Exception:
            return
        if depth == 0:
            window = name
        out.append({
            "path": path,
            "window": window,
            "role": role,
            "name": name,
            "description": description,
            "states": sorted(states),
            "actions": actions,
        })
        if not cells and role in HOLDER_ROLES:
            return
        try:
            count = node.childCount
        except Exception:
            return
        for i in range(count):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                continue
            visit(child, path + [i], window, depth + 1)

    if roots is not None:
        for i, root in enumerate(roots):
            visit(root, [i], "", 0)
        return out
    for i in range(app.childCount):
        visit(app.getChildAtIndex(i), [i], "", 0)
    return out


def is_window(n):
    return len(n["path"]) == 1


def is_checked(n):
    """Whether the rule of names holds for `n`: a window, or a shown and enabled control or focus
    stop (a cell or an entry of a list reads as its content, under its header)."""
    if is_window(n):
        return True
    states = set(n["states"])
    if n["role"] in CONTENT_ROLES or not ({"enabled", "sensitive"} & states):
        return False
    return n["role"] in CONTROL_ROLES or "focusable" in states


def is_unnamed(n):
    """No name; for a window, none of its own (the program's name standing in for a title)."""
    name = n["name"].strip()
    return not name or (is_window(n) and name == PROGRAM_NAME)


def extents(app, path):
    """Where the object at `path` below `app` stands on the screen: [x, y, width, height]."""
    node = app
    try:
        for i in path:
            node = node.getChildAtIndex(i)
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return [box.x, box.y, box.width, box.height]
    except Exception:
        return []


def sharing_names(nodes):
    """The check boxes of one window that share their name with another one there: a box reads
    as its name alone, so two of them would read as one choice."""
    seen = {}
    for n in nodes:
        if n["role"] == "check box" and n["name"].strip():
            seen.setdefault((n["window"], n["name"]), []).append(n)
    return [dict(n, role=n["role"] + " named as another") for group in seen.values()
            if len(group) > 1 for n in group]


def where(nodes, n):
    """`n` described by the nearest named objects around it: its parent's name, and its
    neighbours' names (a caption before a field), so a fault can be found on screen."""
    by_path = {tuple(m["path"]): m for m in nodes}
    path = tuple(n["path"])
    parent = by_path.get(path[:-1])
    before = by_path.get(path[:-1] + (path[-1] - 1,)) if path and path[-1] > 0 else None
    after = by_path.get(path[:-1] + (path[-1] + 1,))
    parts = ["in " + (parent["role"] + " '" + parent["name"] + "'" if parent else "?")]
    if before:
        parts.append("after %s '%s'" % (before["role"], before["name"]))
    if after:
        parts.append("before %s '%s'" % (after["role"], after["name"]))
    if n["description"]:
        parts.append("described '%s'" % n["description"])
    return ", ".join(parts)


def focused(app):
    """The deepest shown object below the program's windows whose state says it has the focus."""
    found = []

    def visit(node, depth):
        if node is None or depth > MAX_DEPTH:
            return
        try:
            states = states_of(node)
        except Exception:
            return
        if "showing" not in states and depth > 0:
            return
        if "focused" in states:
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            found.append({"role": node.getRoleName(), "name": text(node.name),
                          "extents": [box.x, box.y, box.width, box.height]})
        for i in range(node.childCount):
            visit(node.getChildAtIndex(i), depth + 1)

    for i in range(app.childCount):
        visit(app.getChildAtIndex(i), 0)
    return found[-1] if found else None


def selected_entries(combo):
    """The names of the entries of the combo box `combo`'s option list (shown or not: the list is
    the closed box's popup) that are selected: its value, as a screen reader reads it."""
    selected = []
    for i in range(combo.childCount):
        entries = combo.getChildAtIndex(i)
        if entries is None or entries.getRoleName() not in HOLDER_ROLES:
            continue
        for j in range(min(entries.childCount, MAX_NODES)):
            entry = entries.getChildAtIndex(j)
            try:
                if entry is not None and "selected" in states_of(entry):
                    selected.append(text(entry.name))
            except Exception:
                continue
    return selected


def combos(app):
    """Every shown combo box below the program's windows, with its value (`selected_entries`) and
    its extents."""
    found = []

    def visit(node, depth):
        if node is None or depth > MAX_DEPTH or len(found) >= MAX_NODES:
            return
        try:
            states = states_of(node)
            role = node.getRoleName()
        except Exception:
            return
        if "showing" not in states and depth > 0:
            return
        if role == "combo box":
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            found.append({"name": text(node.name), "selected": selected_entries(node),
                          "extents": [box.x, box.y, box.width, box.height]})
            return
        for i in range(node.childCount):
            visit(node.getChildAtIndex(i), depth + 1)

    for i in range(app.childCount):
        visit(app.getChildAtIndex(i), 0)
    return found


def act(app, wanted):
    """Runs the action `wanted` of the first shown object offering it."""
    found = []

    def visit(node, depth):
        if found or node is None or depth > MAX_DEPTH:
            return
        try:
            states = states_of(node)
        except Exception:
            return
        if "showing" not in states and depth > 0:
            return
        action, names = actions_of(node)
        if wanted in names:
            found.append({"role": node.getRoleName(), "name": text(node.name),
                          "done": bool(action.doAction(names.index(wanted)))})
            return
        for i in range(node.childCount):
            visit(node.getChildAtIndex(i), depth + 1)

    for i in range(app.childCount):
        visit(app.getChildAtIndex(i), 0)
    return found[0] if found else None


REST_S = 1.5


def names_report(app, roots=None):
    """The counts of the names walk (see `names`) below the program's windows, or below `roots`."""
    # A popup is small: walked whole (a calendar's grid holds its month arrows).
    nodes = walk(app, cells=roots is not None, roots=roots)
    checked = [n for n in nodes if is_checked(n)]
    faults = [n for n in checked if is_unnamed(n)] + sharing_names(checked)
    for n in faults:
        n["where"] = where(nodes, n)
        n["extents"] = extents(app, n["path"]) if roots is None else []
    shown = sum(1 for n in nodes if is_window(n))
    return {"windows": shown, "controls": len(checked), "unnamed": faults}


def popup_names(pid):
    """Waits for an object of `pid` to take the focus, writes "heard", reads the popup's place
    ("X Y W H" on the screen) from stdin and walks the popup as `names` does: the object's nearest
    holder that stands there. A popup (a calendar, a dropdown's list, a menu) is not among the
    program's windows, and a screen reader meets it by its focus only."""
    from gi.repository import GLib

    found = []

    def heard(event):
        try:
            if found or not event.detail1 or event.source.get_process_id() != pid:
                return
            found.append(event.source)
        except Exception as error:  # an object gone meanwhile: wait for the next one
            print("atspi_client: %s" % error, file=sys.stderr)
            return
        pyatspi.Registry.stop()

    pyatspi.Registry.registerEventListener(heard, "object:state-changed:focused")
    GLib.timeout_add_seconds(FIND_TIMEOUT_S, lambda: pyatspi.Registry.stop())
    print("ready", flush=True)
    pyatspi.Registry.start()
    if not found:
        json.dump(None, sys.stdout)
        return 1
    print("heard", flush=True)
    shape = [int(v) for v in sys.stdin.readline().split()]
    top = found[0]
    chain = []
    for _ in range(MAX_DEPTH):
        box = top.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        chain.append("%s '%s' %s" % (top.getRoleName(), text(top.name), [box.x, box.y, box.width, box.height]))
        if [box.x, box.y, box.width, box.height] == shape:
            break
        top = top.parent
        if top is None or top.getRoleName() == "application":
            print("atspi_client: no holder of the focus stands at %s: %s" % (shape, " < ".join(chain)),
                  file=sys.stderr)
            json.dump(None, sys.stdout)
            return 1
    report = names_report(None, [top])
    report["role"] = top.getRoleName()
    report["name"] = text(top.name)
    json.dump(report, sys.stdout, ensure_ascii=False)
    return 0


def next_focus(pid, wanted=None, last=False, every=False):
    """The first object of `pid` that takes the focus from now on, as a screen reader hears it;
    runs its action `wanted`, when given. With `last`, the last one before the focus rests; with
    `every` too, all of them in their order."""
    from gi.repository import GLib

    found = []
    rest = []

    def heard(event):
        try:
            if (found and not last) or not event.detail1 or event.source.get_process_id() != pid:
                return
            node = event.source
            chain = []
            up = node.parent
            while up is not None and len(chain) < MAX_DEPTH and up.getRoleName() != "application":
                chain.append({"role": up.getRoleName(), "name": text(up.name)})
                up = up.parent
            window = chain[-1] if chain else None  # the top-most one: its window
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            action, names = actions_of(node)
            heard_one = {"role": node.getRoleName(), "name": text(node.name), "window": window,
                         "chain": chain, "extents": [box.x, box.y, box.width, box.height],
                         "actions": names, "states": sorted(states_of(node))}
            if heard_one["role"] == "combo box":
                heard_one["selected"] = selected_entries(node)
            if wanted is not None:
                heard_one["done"] = wanted in names and bool(action.doAction(names.index(wanted)))
            found.append(heard_one)
        except Exception as error:  # an object gone meanwhile: wait for the next one
            print("atspi_client: %s" % error, file=sys.stderr)
            if not every:
                return
            # A reader told of the focus on an object that is gone says so: it is heard too.
            found.append({"role": "(gone)", "name": "", "error": str(error)})
        if not last:
            pyatspi.Registry.stop()
            return
        for timer in rest:
            GLib.source_remove(timer)
        rest[:] = [GLib.timeout_add(int(REST_S * 1000), lambda: pyatspi.Registry.stop())]

    pyatspi.Registry.registerEventListener(heard, "object:state-changed:focused")
    GLib.timeout_add_seconds(FIND_TIMEOUT_S, lambda: pyatspi.Registry.stop())
    print("ready", flush=True)
    pyatspi.Registry.start()
    if every:
        json.dump(found, sys.stdout, ensure_ascii=False)
        return 0
    json.dump(found[-1] if found else None, sys.stdout, ensure_ascii=False)
    return 0 if found else 1


def focus_steps(pid):
    """Writes each object of `pid` that takes the focus, as it is heard, one JSON line each, until
    stdin closes."""
    from gi.repository import GLib

    def heard(event):
        try:
            if not event.detail1 or event.source.get_process_id() != pid:
                return
            node = event.source
            box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            line = {"role": node.getRoleName(), "name": text(node.name),
                    "extents": [box.x, box.y, box.width, box.height]}
            if line["role"] == "combo box":
                line["value"] = selected_entries(node)
        except Exception as error:  # an object gone meanwhile
            line = {"error": str(error)}
        print(json.dumps(line, ensure_ascii=False), flush=True)

    def closed(source, condition):
        pyatspi.Registry.stop()
        return False

    pyatspi.Registry.registerEventListener(heard, "object:state-changed:focused")
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR, closed)
    print("ready", flush=True)
    pyatspi.Registry.start()
    return 0


def walk_on(pid):
    """Walks the program's windows every half second until stdin closes; one line per walk."""
    import select
    app = application(pid)
    if app is None:
        print("atspi_client: the program is not on the bus", file=sys.stderr)
        return 1
    print("ready", flush=True)
    while True:
        print(len(walk(app)), flush=True)
        readable, _, _ = select.select([sys.stdin], [], [], 0.5)
        if readable and not sys.stdin.buffer.read1(4096):
            return 0


def listen(ready_fd):
    """Registers for the events a screen reader follows and takes them in until ended. Programs
    send their events only while somebody listens, and reading what they send makes them build
    their accessible objects early, at the first event of each one."""
    def heard(event):
        pass

    pyatspi.Registry.registerEventListener(heard, "object:", "window:", "focus:")
    os.write(ready_fd, b"ready\n")
    if ready_fd != 1:
        os.close(ready_fd)
    signal.signal(signal.SIGTERM, lambda *_: pyatspi.Registry.stop())
    pyatspi.Registry.start()
    return 0


def main():
    if len(sys.argv) in (2, 3) and sys.argv[1] == "listen":
        return listen(int(sys.argv[2]) if len(sys.argv) == 3 else 1)
    if len(sys.argv) in (3, 4) and sys.argv[1] == "next-focus":
        return next_focus(int(sys.argv[2]), sys.argv[3] if len(sys.argv) == 4 else None)
    if len(sys.argv) == 3 and sys.argv[1] == "last-focus":
        return next_focus(int(sys.argv[2]), last=True)
    if len(sys.argv) == 3 and sys.argv[1] == "every-focus":
        return next_focus(int(sys.argv[2]), last=True, every=True)
    if len(sys.argv) == 3 and sys.argv[1] == "focus-steps":
        return focus_steps(int(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "walk-on":
        return walk_on(int(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "popup-names":
        return popup_names(int(sys.argv[2]))
    if len(sys.argv) < 3 or sys.argv[1] not in ("walk", "act", "names", "report", "focused", "combos"):
        print(__doc__, file=sys.stderr)
        return 2
    app = application(int(sys.argv[2]))
    if app is None:
        print("atspi_client: the program is not on the bus", file=sys.stderr)
        return 1
    if sys.argv[1] == "walk":
        json.dump(walk(app), sys.stdout, ensure_ascii=False)
        return 0
    if sys.argv[1] == "focused":
        json.dump(focused(app), sys.stdout, ensure_ascii=False)
        return 0
    if sys.argv[1] == "combos":
        json.dump(combos(app), sys.stdout, ensure_ascii=False)
        return 0
    if sys.argv[1] in ("names", "report"):
        report = names_report(app)
        if sys.argv[1] == "names":
            json.dump(report, sys.stdout, ensure_ascii=False)
            return 0
        for n in report["unnamed"]:
            print("%s > %s: %s" % (n["window"], n["role"], n["where"]))
        print("%d controls, %d unnamed" % (report["controls"], len(report["unnamed"])))
        return 0
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    result = act(app, sys.argv[3])
    json.dump(result, sys.stdout, ensure_ascii=False)
    return 0 if result and result["done"] else 1


if __name__ == "__main__":
    sys.exit(main())
