#!/usr/bin/python3
"""Drives a running Orlune through the platform accessibility interface
(AT-SPI), as a user at the keyboard would: signs in, connects Spotify, starts,
waits until an image and a prompt are on screen, optionally measures the
process for some minutes, then closes the main window.

Prints one "drive: ..." line per step and "measure: ..." lines for figures.
Exit status 0 when every step was reached, 1 with the reason otherwise.
"""
import argparse
import json
import os
import subprocess
import sys
import time

try:
    import pyatspi
except ImportError:  # the measuring helpers are used without it too
    pyatspi = None


class DriveError(Exception):
    pass


def say(text):
    print("drive: " + text, flush=True)


def children(acc):
    try:
        count = acc.childCount
    except Exception:
        return []
    out = []
    for i in range(count):
        try:
            c = acc.getChildAtIndex(i)
        except Exception:
            c = None
        if c is not None:
            out.append(c)
    return out


def walk(acc, depth=0):
    yield acc
    if depth < 30:
        for c in children(acc):
            yield from walk(c, depth + 1)


def role(acc):
    try:
        return acc.getRoleName()
    except Exception:
        return ""


def name(acc):
    try:
        return acc.name or ""
    except Exception:
        return ""


def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, -1)
    except Exception:
        return ""


def find(root, roles, label=None, contains=None):
    for acc in walk(root):
        if role(acc) not in roles:
            continue
        n = name(acc)
        if label is not None and n != label:
            continue
        if contains is not None and contains not in n:
            continue
        return acc
    return None


def wait_for(what, probe, timeout, step=0.25):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(step)
    raise DriveError("timed out after %d s waiting for %s" % (timeout, what))


def the_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


WINDOW_ROLES = ("frame", "filler", "dialog", "alert", "window")
ALERT_ROLES = ("alert", "dialog")


def window(app, title, roles=WINDOW_ROLES):
    for w in children(app):
        if role(w) in roles and name(w) == title:
            return w
    return None


def any_alert(app):
    for w in children(app):
        if role(w) == "alert":
            return w
    return None


def alert_text(box):
    texts = [name(a) for a in walk(box) if role(a) == "label" and name(a)]
    return " / ".join(texts)


def press(acc, what):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("press", "Press", "click"):
            action.doAction(i)
            say("pressed " + what)
            return
    action.doAction(0)
    say("pressed " + what)


def set_text(acc, value):
    acc.queryEditableText().setTextContents(value)


def dismiss(app, title, timeout):
    """Waits for the message box with this title and presses its OK."""
    def probe():
        box = any_alert(app)
        if box is None:
            return None
        if name(box) != title:
            raise DriveError('unexpected message box "%s": %s' % (name(box), alert_text(box)))
        return box
    box = wait_for('the "%s" box' % title, probe, timeout)
    say('box "%s": %s' % (title, alert_text(box)))
    ok = wait_for("its OK button", lambda: find(box, ("push button",), "OK"), 5)
    press(ok, "OK")
    wait_for('the "%s" box to close' % title, lambda: window(app, title, ALERT_ROLES) is None, 10)


def follow_player(app, main_window, identity):
    """Start without Spotify: the box that asks offers the player; Follow it."""
    press(wait_for("the Start button", lambda: find(main_window, ("push button",), "Start"), 10), "Start")
    box = wait_for('the "Not Authenticated" box', lambda: window(app, "Not Authenticated", ALERT_ROLES), 30)
    say('box "Not Authenticated": %s' % alert_text(box))
    label = "Follow " + identity
    button = wait_for('its "%s" button' % label, lambda: find(box, ("push button",), label), 10)
    pressed_unix = time.time()
    press(button, label)
    wait_for('the "Not Authenticated" box to close', lambda: window(app, "Not Authenticated", ALERT_ROLES) is None, 10)
    title = "Following " + identity
    found = wait_for('the "%s" box' % title, lambda: find(main_window, ("panel", "grouping", "filler"), title), 10)
    say("song box: " + name(found))
    return pressed_unix


def proc_figures(pid):
    """CPU seconds (user+system) and current / peak RSS in KiB."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return ticks / os.sysconf("SC_CLK_TCK"), rss, hwm


def sample_rss(started, minutes, clock, sleep, read_rss, check=lambda: None):
    """Samples the RSS (KiB) about once a second from now until `minutes` after
    `started`: the peak, and one reading per whole minute of that span, the
    last one at its end. `check` runs between samples and may raise."""
    end = started + minutes * 60
    marks = [started + 60 * k for k in range(1, int(minutes + 1e-9) + 1)]
    per_minute = []
    peak = 0
    while True:
        now = clock()
        rss = read_rss()
        peak = max(peak, rss)
        while marks and now >= marks[0]:
            per_minute.append(rss)
            marks.pop(0)
        if now >= end:
            return peak, per_minute
        check()
        sleep(min(1.0, end - now))


def image_on_screen(main):
    """True when the image panel shows a picture rather than its placeholder."""
    for acc in walk(main):
        if role(acc) != "image":
            continue
        try:
            ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except Exception:
            continue
        if ext.width >= 200 and ext.height >= 120:
            return True
    return False


def prompt_text(main):
    """The prompt pane's text once it holds a prompt."""
    for acc in walk(main):
        if role(acc) not in ("text", "paragraph"):
            continue
        t = text_of(acc).strip()
        if t and t != "Show Prompts mode activated." and len(t) > 20:
            return t
    return None


def close_window(title):
    """Asks the window to close as a window manager's close button does."""
    from Xlib import X, display, protocol

    d = display.Display()
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")

    def search(w):
        try:
            if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable:
                return w
            for c in w.query_tree().children:
                found = search(c)
                if found is not None:
                    return found
        except Exception:
            return None
        return None

    target = search(d.screen().root)
    if target is None:
        raise DriveError('no window "%s" to close' % title)
    event = protocol.event.ClientMessage(window=target, client_type=wm_protocols,
                                         data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    target.send_event(event, event_mask=X.NoEventMask)
    # A flush only hands the request to the socket: hanging up right after can
    # lose it on a busy server. A round trip proves the server has taken it.
    d.sync()
    d.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--screenshot")
    ap.add_argument("--minutes", type=float, default=0)
    ap.add_argument("--image-timeout", type=float, default=180)
    ap.add_argument("--close", action="store_true", help="close the main window at the end")
    ap.add_argument("--window-file", help="write the Unix times of Start and Stop here (JSON)")
    ap.add_argument("--desktop-player", metavar="IDENTITY",
                    help="connect no Spotify account: Start, then Follow this player in the box that asks")
    args = ap.parse_args()
    if pyatspi is None:
        raise DriveError("python3-pyatspi is not installed (scripts/deps installs it)")
    with open(args.password_file) as f:
        password = f.read().strip()

    app = wait_for("the application on the accessibility bus", lambda: the_app(args.pid), 30)
    say("application found")

    login = wait_for('the "Welcome to Orlune" window', lambda: window(app, "Welcome to Orlune"), 30)
    edits = [a for a in walk(login) if role(a) in ("text", "password text")]
    user_edit = next((a for a in edits if role(a) == "text"), None)
    pass_edit = next((a for a in edits if role(a) == "password text"), None)
    if user_edit is None or pass_edit is None:
        raise DriveError("the login window has no email and password fields")
    set_text(user_edit, args.user)
    set_text(pass_edit, password)
    press(find(login, ("push button",), "Login"), "Login")
    dismiss(app, "Success", 30)

    main_window = wait_for('the "Orlune" main window', lambda: window(app, "Orlune", ("frame", "filler", "window")), 30)
    say("main window open")
    follow_unix = None
    if args.desktop_player:
        follow_unix = follow_player(app, main_window, args.desktop_player)
    else:
        press(wait_for("the Settings button", lambda: find(main_window, ("push button",), "Settings"), 10), "Settings")
        settings = wait_for('the "Settings" dialog', lambda: window(app, "Settings", ("dialog", "frame", "filler")), 10)
        press(wait_for("the Connect button", lambda: find(settings, ("push button",), "Connect to Spotify"), 10),
              "Connect to Spotify")
        dismiss(app, "Authentication Successful", 60)
        dismiss(app, "Spotify Connected", 30)
        press(wait_for("the Start button", lambda: find(main_window, ("push button",), "Start"), 10), "Start")
    started = time.monotonic()
    started_unix = time.time()
    cpu0, _, _ = proc_figures(args.pid)

    def shown():
        box = any_alert(app)
        if box is not None:
            raise DriveError('message box "%s": %s' % (name(box), alert_text(box)))
        return image_on_screen(main_window)

    wait_for("an image on screen", shown, args.image_timeout, step=0.5)
    first_image = time.monotonic() - started
    say("image on screen %.1f s after Start" % first_image)
    prompt = wait_for("a prompt in the prompt pane", lambda: prompt_text(main_window), 60)
    say("prompt pane: " + prompt.splitlines()[0][:100])
    if args.screenshot:
        subprocess.run(["import", "-window", "root", args.screenshot], check=True)
        say("screenshot saved to " + args.screenshot)

    if args.minutes > 0:
        def no_box():
            box = any_alert(app)
            if box is not None:
                raise DriveError('message box "%s": %s' % (name(box), alert_text(box)))

        peak, per_minute = sample_rss(started, args.minutes, time.monotonic, time.sleep,
                                      lambda: proc_figures(args.pid)[1], no_box)
        cpu1, rss, hwm = proc_figures(args.pid)
        wall = time.monotonic() - started
        print("measure: CPU %.2f %% of one core over %.0f s of generation" % (100.0 * (cpu1 - cpu0) / wall, wall))
        print("measure: peak RSS while generating %.1f MB (process peak %.1f MB)" % (peak / 1024, hwm / 1024))
        print("measure: final RSS %.1f MB" % (rss / 1024))
        if per_minute:
            print("measure: RSS each minute (MB): " + ", ".join("%.1f" % (r / 1024) for r in per_minute))
        print("measure: time from Start to first image %.1f s" % first_image, flush=True)

    if args.close:
        press(find(main_window, ("push button",), "Stop"), "Stop")
        if args.window_file:
            with open(args.window_file, "w") as f:
                times = {"start": started_unix, "stop": time.time()}
                if follow_unix is not None:
                    times["follow"] = follow_unix
                json.dump(times, f)
        time.sleep(1)
        box = any_alert(app)
        if box is not None:
            raise DriveError('message box "%s": %s' % (name(box), alert_text(box)))
        close_window("Orlune")
        # A close that is not acted on within a while is asked again, and said.
        for attempt in range(2):
            end = time.monotonic() + 10
            while time.monotonic() < end and os.path.exists("/proc/%d" % args.pid):
                time.sleep(0.2)
            if not os.path.exists("/proc/%d" % args.pid):
                break
            windows = []
            try:
                windows = ["%s \"%s\"" % (role(w), name(w)) for w in children(app)]
            except Exception:
                pass
            say("still running 10 s after the close; its windows: %s; asking again" % (", ".join(windows) or "none"))
            close_window("Orlune")
        say("main window closed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except DriveError as e:
        print("drive: FAILED: %s" % e, flush=True)
        sys.exit(1)
