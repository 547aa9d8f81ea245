#!/usr/bin/env python3
"""Answers the remote-desktop consent dialog as a person would, through the
accessibility bus: waits (bounded) for the dialog, picks every monitor it
lists, sets "Allow remote interaction" as asked and presses Share or Cancel.

  portal_consent.py share-with-interaction | share | cancel | watch [--timeout S]

"watch" answers nothing: it prints "shown" once the dialog is there and
waits for it to go away by itself.

Exits 0 when it answered (or, watching, the dialog went), 2 when no dialog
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

DIALOG_TITLE = "Remote desktop"
INTERACTION = "Allow remote interaction"
# KDE's dialog, which has no switch: its Share grants input with the screens.
KDE_DIALOG_TITLE = "Remote control requested"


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
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_name() in (DIALOG_TITLE, KDE_DIALOG_TITLE):
                return window
    return None


def checked(node):
    return node.get_state_set().contains(Atspi.StateType.CHECKED)


def act(node, preferred=("click", "toggle", "press", "activate", "select")):
    names = [node.get_action_name(i) for i in range(node.get_n_actions())]
    for want in preferred:
        if want in names:
            return node.do_action(names.index(want))
    return len(names) > 0 and node.do_action(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("answer", choices=["share-with-interaction", "share", "cancel", "watch"])
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    deadline = time.monotonic() + args.timeout
    dialog = None
    share = cancel = switch = None
    monitors = []
    while time.monotonic() < deadline:
        dialog = find_dialog()
        if dialog is not None:
            nodes = list(walk(dialog))
            share = next((n for n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON
                          and n.get_name().endswith("Share")), None)
            cancel = next((n for n in nodes if n.get_role() == Atspi.Role.PUSH_BUTTON
                           and n.get_name().endswith("Cancel")), None)
            switch = next((n for n in nodes if n.get_role() == Atspi.Role.CHECK_BOX
                           and n.get_name() == INTERACTION), None)
            lists = [n for n in nodes if n.get_role() == Atspi.Role.LIST
                     and any(c.get_role() == Atspi.Role.LIST_ITEM
                             and c.get_name() != INTERACTION for c in walk(n, 39))]
            monitors = [(lst, k) for lst in lists for k in range(lst.get_child_count())]
            kde = dialog.get_name() == KDE_DIALOG_TITLE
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
            if find_dialog() is None:
                return 0
            time.sleep(0.05)
        return 4
    if args.answer == "cancel":
        return 0 if act(cancel) else 3

    # Every monitor the dialog lists is chosen, as a person sharing all would.
    for lst, k in monitors:
        if not lst.is_child_selected(k):
            lst.select_child(k)
    want_on = args.answer == "share-with-interaction"
    if switch is None:
        # KDE's: sharing is the interaction too, and the screens alone
        # cannot be chosen.
        return 0 if want_on and act(share) else 3
    if checked(switch) != want_on:
        act(switch)
        wait_until = time.monotonic() + 10
        while checked(switch) != want_on and time.monotonic() < wait_until:
            time.sleep(0.02)
        if checked(switch) != want_on:
            print("portal_consent: the interaction switch did not change", file=sys.stderr)
            return 3
    return 0 if act(share) else 3


if __name__ == "__main__":
    sys.exit(main())
