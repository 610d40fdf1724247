// A program that needs a library its loader cannot find: it never reaches main.
extern "C" int pelnira_test_vanished();

int main() { return pelnira_test_vanished(); }
