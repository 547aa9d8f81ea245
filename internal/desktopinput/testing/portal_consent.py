#!/usr/bin/env python3
"""Answers the remote-desktop consent dialog as a person would, through the
accessibility bus: waits (bounded) for the dialog, picks every monitor it
lists, sets "Allow remote interaction" as asked and presses Share or Cancel.
Where the dialog offers to remember the choice, that is left as proposed.

  portal_consent.py share-with-interaction | share | cancel | watch [--timeout S]

"watch" answers nothing: it prints "shown" once the dialog is there and
waits for it to go away by itself.

Exits 0 when it answered and the dialog went (or, watching, the dialog went), 2 when no dialog
came within the timeout, 3 when the dialog lacked what it needed to answer,
4 when a watched dialog stayed.
"""
import argparse
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The per-interface getters of this library version are deprecated in name only.
warnings.filterwarnings("ignore", category=DeprecationWarning)

# Matched ignoring case: GNOME 43 says "Remote desktop" and "Allow remote
# interaction", GNOME 48 "Remote Desktop" and "Allow Remote Interaction".
DIALOG_TITLE = "remote desktop"
INTERACTION = "allow remote interaction"
# KDE's dialog, which has no switch: its Share grants input with the screens.
KDE_DIALOG_TITLE = "remote control requested"
# The roles as each generation names them: GNOME 48's buttons are "button",
# its monitors toggle buttons rather than list items.
BUTTONS = {"push button", "button"}
CHECKABLE = {"check box", "toggle button", "switch"}


def name_of(node):
    try:
        return (node.get_name() or "").casefold()
    except Exception:  # the dialog may close while it is read
        return ""


def role_of(node):
    try:
        return node.get_role_name()
    except Exception:
        return ""


def actions_of(node):
    try:
        return [node.get_action_name(i) for i in range(node.get_n_actions())]
    except Exception:
        return []


def walk(node, depth=0):
    """Every accessible below node, depth first; vanishing nodes are skipped."""
    if depth > 40:
        return
    try:
        count = node.get_child_count()
    except Exception:  # the dialog may close while it is read
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is None:
            continue
        yield child
        yield from walk(child, depth + 1)


def find_dialog():
    """The consent dialog, looked for among every application's windows.

    Only until the dialog is known, which is then watched through itself
    (gone() below): a GTK 4 application asked for a window index past the
    windows it shows answers with its last window, and where that one was
    just hidden (between the count and the index being read) it has no
    accessible path: the portal's GNOME backend crashes on it, and the
    consent just given comes back refused."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and name_of(window) in (DIALOG_TITLE, KDE_DIALOG_TITLE):
                return window
    return None


def checked(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.CHECKED) or states.contains(Atspi.StateType.PRESSED)


def wait_for(condition, seconds=10):
    """Whether condition() held within the bound, looked at every 20 ms."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def act(node, preferred=("click", "toggle", "press", "activate", "select")):
    names = actions_of(node)
    for want in preferred:
        if want in names:
            return node.do_action(names.index(want))
    return len(names) > 0 and node.do_action(0)


def gone(dialog):
    """Whether the dialog has been hidden or closed, asked of the dialog
    itself: a hidden GTK window leaves the accessibility bus, a Qt one stops
    showing."""
    try:
        states = dialog.get_state_set()
    except Exception:
        return True
    return (states.contains(Atspi.StateType.DEFUNCT)
            or not states.contains(Atspi.StateType.SHOWING))


def answered(dialog, pressed):
    """0 once the pressed dialog has gone (bounded), 3 when it was not
    pressed or stayed: a dialog on its way out still takes the pointer's
    first moves (GNOME 48)."""
    if not pressed:
        return 3
    return 0 if wait_for(lambda: gone(dialog)) else 3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("answer", choices=["share-with-interaction", "share", "cancel", "watch"])
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    deadline = time.monotonic() + args.timeout
    dialog = None
    share = cancel = switch = None
    monitors = []
    toggles = []
    while time.monotonic() < deadline:
        dialog = find_dialog()
        if dialog is not None:
            nodes = list(walk(dialog))
            buttons = [n for n in nodes if role_of(n) in BUTTONS]
            share = next((n for n in buttons if name_of(n).endswith("share")), None)
            cancel = next((n for n in buttons if name_of(n).endswith("cancel")), None)
            # The control itself, not the row that carries its name (GNOME
            # 48 names both): the one that can be acted on.
            switch = next((n for n in nodes if role_of(n) in CHECKABLE
                           and name_of(n) == INTERACTION and actions_of(n)), None)
            # GNOME 43 lists the monitors as items of a list, GNOME 48 as
            # toggle buttons; "Remember this selection" is neither.
            lists = [n for n in nodes if role_of(n) == "list"
                     and any(role_of(c) == "list item"
                             and name_of(c) != INTERACTION for c in walk(n, 39))]
            monitors = [(lst, k) for lst in lists for k in range(lst.get_child_count())]
            toggles = [n for n in nodes if role_of(n) == "toggle button"
                       and name_of(n) != INTERACTION and "remember" not in name_of(n)]
            kde = name_of(dialog) == KDE_DIALOG_TITLE
            if share is not None and cancel is not None and (switch is not None or kde):
                break
        time.sleep(0.05)
    else:
        print("portal_consent: no consent dialog within the timeout", file=sys.stderr)
        return 2

    if args.answer == "watch":
        print("shown", flush=True)
        deadline = time.monotonic() + args.timeout
        while time.monotonic() < deadline:
            if gone(dialog):
                return 0
            time.sleep(0.05)
        return 4
    if args.answer == "cancel":
        return answered(dialog, act(cancel))

    # Every monitor the dialog lists is chosen, as a person sharing all would.
    for lst, k in monitors:
        if not lst.is_child_selected(k):
            lst.select_child(k)
    want_on = args.answer == "share-with-interaction"
    if switch is None:
        # KDE's: sharing is the interaction too, and the screens alone
        # cannot be chosen.
        return answered(dialog, act(share)) if want_on else 3
    if dialog.get_name() == "Remote desktop":
        # GNOME 43's dialog takes each action at once: the switch once, then
        # Share. Acting again, or holding the choices, only loses it the
        # answer now and then (the permission comes back refused).
        def on():
            return switch.get_state_set().contains(Atspi.StateType.CHECKED)

        if on() != want_on:
            act(switch)
            if not wait_for(lambda: on() == want_on):
                print("portal_consent: the interaction switch did not change", file=sys.stderr)
                return 3
        return 0 if act(share) else 3

    # The dialog takes each action in its own time, and on a busy machine
    # may still be setting its first state after it shows: the choices are
    # made again until they have held for a moment, and only then is Share
    # (insensitive until a monitor is chosen) pressed. A control is acted on
    # again only once it was seen as wanted and then lost it (the dialog
    # resetting it), or after its action went unseen for long: acting again
    # on one whose state is merely late to show would undo the first action.
    controls = [[t, True, None] for t in toggles] + [[switch, want_on, None]]

    def choose():
        for control in controls:
            node, want, acted_at = control
            if checked(node) == want:
                control[2] = None
            elif acted_at is None or time.monotonic() - acted_at > 5:
                act(node)
                control[2] = time.monotonic()

    def chosen():
        return (all(checked(t) for t in toggles) and checked(switch) == want_on
                and share.get_state_set().contains(Atspi.StateType.SENSITIVE))

    deadline = time.monotonic() + 20
    held_since = None
    while held_since is None or time.monotonic() - held_since < 0.3:
        if time.monotonic() >= deadline:
            print("portal_consent: the choices did not hold", file=sys.stderr)
            return 3
        if chosen():
            held_since = held_since or time.monotonic()
        else:
            held_since = None
            choose()
        time.sleep(0.05)
    return answered(dialog, act(share))


if __name__ == "__main__":
    sys.exit(main())
