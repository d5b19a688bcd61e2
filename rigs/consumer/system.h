// System headers a serial or network program includes, whose short
// upper-case macros must not meet a name of an installed header: the
// termios flags and speeds, the modem lines, the telnet and FTP commands,
// ACK and the other TFTP codes, the DNS codes, the terminal's control
// characters, MIN and MAX.
#include <arpa/ftp.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <arpa/telnet.h>
#include <arpa/tftp.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/param.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/ttydefaults.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>
