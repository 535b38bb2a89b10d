// Linked with the whole of the runtime's and the program's logic libraries and
// no backend: it builds only while none of their objects needs one.
int main() {
  return 0;
}
