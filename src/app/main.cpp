// tovarin-shell: the backend program.
#include "app/commands.hpp"

int main(int argc, char** argv) { return tovarin::app::Main(argc, argv); }
