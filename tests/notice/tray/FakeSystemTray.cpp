// A minimal system tray for tests and screenshots under Xvfb: a dark panel window at the top
// right of the screen that owns the tray selection of its screen, announces itself to the
// clients (MANAGER) and embeds every icon window that asks to dock, side by side, as a desktop
// panel would (the XEmbed system tray protocol). It prints "ready" once it owns the selection
// and "docked <window>" for each icon, and runs until it is ended by a signal.
// Usage: fake_system_tray [panel width]
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const long kRequestDock = 0;
const long kEmbeddedNotify = 0;
const int kIconSize = 24;
const int kPanelHeight = 32;

void SendEmbeddedNotify(Display* display, Window icon, Window panel, Atom xembed) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = icon;
    event.xclient.message_type = xembed;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = kEmbeddedNotify;
    event.xclient.data.l[3] = static_cast<long>(panel);
    XSendEvent(display, icon, False, NoEventMask, &event);
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "fake_system_tray: no X display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = argc > 1 ? atoi(argv[1]) : 160;
    const int screenWidth = DisplayWidth(display, screen);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0x303841;
    attributes.override_redirect = True;
    attributes.event_mask = SubstructureNotifyMask | StructureNotifyMask;
    const Window panel = XCreateWindow(display, root, screenWidth - width, 0, static_cast<unsigned>(width),
                                       kPanelHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    XStoreName(display, panel, "fake system tray");
    XMapRaised(display, panel);

    const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, selectionName.c_str(), False);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(display, "MANAGER", False);
    const Atom xembed = XInternAtom(display, "_XEMBED", False);
    const Atom orientation = XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    long horizontal = 0;
    XChangeProperty(display, panel, orientation, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&horizontal), 1);
    XSetSelectionOwner(display, selection, panel, CurrentTime);
    if (XGetSelectionOwner(display, selection) != panel) {
        fprintf(stderr, "fake_system_tray: another tray owns %s\n", selectionName.c_str());
        return 1;
    }
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(panel);
    XSendEvent(display, root, False, StructureNotifyMask, &announce);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);

    int docked = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage || event.xclient.message_type != opcode ||
            event.xclient.data.l[1] != kRequestDock)
            continue;
        const Window icon = static_cast<Window>(event.xclient.data.l[2]);
        const int x = width - (docked + 1) * (kIconSize + 8);
        XReparentWindow(display, icon, panel, x, (kPanelHeight - kIconSize) / 2);
        XResizeWindow(display, icon, kIconSize, kIconSize);
        XMapRaised(display, icon);
        SendEmbeddedNotify(display, icon, panel, xembed);
        XSync(display, False);
        ++docked;
        printf("docked 0x%lx\n", static_cast<unsigned long>(icon));
        fflush(stdout);
    }
}
