/* The smallest host: make a record, fill it, print its text form. */
#include <stdio.h>

#include <quv/quv.h>

int main(void) {
  char text[256];
  QuvData *data = new_data(1, "integer", 1);
  if (!data) return 1;
  set_integer(data, 0, 7);
  set_time(data, 1.5);
  if (format_data(text, 255, data) < 0) return 1;
  puts(text);
  free_data(data, 1);
  return 0;
}
