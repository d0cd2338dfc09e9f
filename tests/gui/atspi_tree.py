#!/usr/bin/python3
"""What a screen reader sees of the running kestrin_host, read through AT-SPI: the named main
window, its controls' roles, names, descriptions, labels and states, the log's text, the start
button pressed through its action, and the status line telling of that run. Exits non-zero on
the first difference."""
import sys
import time

import pyatspi


def fail(message):
    print("atspi tree: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, find, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = find()
        if found:
            return found
        time.sleep(0.1)
    fail("no " + what)


def host_frame():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "kestrin_host":
            for child in app:
                if child.getRole() == pyatspi.ROLE_FRAME and child.name == "kestrin host":
                    return child
    return None


def states(acc):
    return set(acc.getState().getStates())


def labels(acc):
    return [relation.getTarget(i).name
            for relation in acc.getRelationSet()
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
            for i in range(relation.getNTargets())]


def log_text(log):
    text = log.queryText()
    return text.getText(0, text.characterCount)


frame = wait_for("frame 'kestrin host' of the application kestrin_host", host_frame)
if not frame.description:
    fail("the main window has no description")
controls = {(child.getRole(), child.name): child for child in frame}

# role, name, the label it is labelled by, editable
expected = [
    (pyatspi.ROLE_TEXT, "Function (filename)", ["Function (filename):"], True),
    (pyatspi.ROLE_TEXT, "Variables", ["Variables:"], True),
    (pyatspi.ROLE_PUSH_BUTTON, "start", [], False),
    (pyatspi.ROLE_TEXT, "Run log", [], False),
]
for role, name, label, editable in expected:
    control = controls.get((role, name))
    if control is None:
        fail("no %s named '%s' among %s" % (role, name, sorted(n for _, n in controls)))
    if not control.description:
        fail("'%s' has no description" % name)
    if labels(control) != label:
        fail("'%s' is labelled by %s, not %s" % (name, labels(control), label))
    if (pyatspi.STATE_EDITABLE in states(control)) != editable:
        fail("'%s' is %seditable" % (name, "not " if editable else ""))

status = controls.get((pyatspi.ROLE_LABEL, "No run yet"))
if status is None or not status.description.startswith("The last run"):
    fail("no status line 'No run yet' with a description")
if pyatspi.STATE_FOCUSABLE not in states(status) or pyatspi.STATE_EDITABLE in states(status):
    fail("the status line is not focusable, read-only text: %s" % states(status))

log = controls[(pyatspi.ROLE_TEXT, "Run log")]
if pyatspi.STATE_READ_ONLY not in states(log):
    fail("the log is not read only")
wait_for("startup line in the log", lambda: "phpEngine: startup" in log_text(log))
button = controls[(pyatspi.ROLE_PUSH_BUTTON, "start")]
button.queryAction().doAction(0)
wait_for("run's result in the log", lambda: "  ... -> 6" in log_text(log).split("\n"))
# The status line's text, as a screen reader reads it.
wait_for("status of the run", lambda: status.name.startswith("test_1.php - "))
print("atspi tree: passed")
