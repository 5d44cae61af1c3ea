// The program: the application object and the framework's entry.
#include "tool/shell/qvltools.h"

CQvltoolsApp theApp;

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
