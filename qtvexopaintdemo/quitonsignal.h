#ifndef QUITONSIGNAL_H
#define QUITONSIGNAL_H

// From this call on, SIGINT, SIGTERM and SIGHUP end the application's
// event loop in order, so that main returns and the main window's
// destruction gives the driver back what the demo changed. A signal that
// comes before the event loop runs ends it as soon as it starts; a second
// signal ends the process at once. A signal the process inherited as
// ignored (a shell's background job, nohup) stays ignored. Call on the GUI
// thread once the application object exists; later calls do nothing.
// False when the signals could not be taken over.
bool quitOnSignals();

#endif // QUITONSIGNAL_H
