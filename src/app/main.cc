// velmor node entry point.
#include "app/app.h"

int main(int argc, char** argv) {
  return velmor::app::Run(argc, argv, velmor::app::NodeServices());
}
