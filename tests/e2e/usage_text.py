"""The usage text the program must print, assembled from its documented
entries: entry text in 25 columns after five blanks, "- " and the first line,
further lines after 32 blanks; samples in 31 columns."""

BLOCK_A = ("\nApplication Usage:\nUpdater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
           "    [-d serial_num]\n    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
           "  Kelmarion Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n")

BLANK = None


def entries(items):
    out = []
    for text, lines in items:
        first = True
        for line in lines:
            if line is BLANK:
                out.append("\n")
            elif first:
                out.append("     " + text.ljust(25) + "- " + line + "\n")
            else:
                out.append(" " * 32 + line + "\n")
            first = False
    return "".join(out)


def samples(items):
    out = []
    for text, lines in items:
        first = True
        for line in lines:
            if line is BLANK:
                out.append("\n")
            elif first:
                out.append(text.ljust(31) + line + "\n")
            else:
                out.append(" " * 31 + line + "\n")
            first = False
    return "".join(out)


BLOCK_B = ("  Parameters to commands:\n" + entries([
    ("-i <dunvessa_directory>", ["The Dunvessa directory used for storage of ",
                                 "firmware files. [Default: ~/.dunvessa ]."]),
    ("-b <build number>", ["Build version of the firmware to transfer.", "[Default: latest version available]."]),
    ("-d <device>", ["Device serial number of the device to access.",
                     "-U and -G also take a comma-separated list of",
                     "serial numbers, or \"all\" for every device found."]),
    ("-t <transport type>", ["communications method [USB,TCP,RECOVER]."]),
    ("-f <bird file>", ["Firmware file to be transferred to device."]),
    ("-r <router serial>", ["indirect connection through router device"]),
    ("-s <serial port>", ["name of serial port to use for recovery"]),
    ("-o <baud rate>", ["baud rate for serial port (2400, 4800, 9600,", "19200, 38400, 57600, 115200, 230400)"]),
    ("--json", ["Print one JSON document on standard output;", "messages go to standard error."]),
    ("--parallel <count>", ["Devices of a list updated at once (1 to 64).", "[Default: 4]."]),
]) + "  Commands:\n" + entries([
    ("-B", ["list the Builds available for given device.", BLANK]),
    ("-L", ["list the local Builds available for given device.", BLANK]),
    ("-D", ["Discover devices that are currently connected.", BLANK]),
    ("-G", ["Get build file from the Dunvessa server and", "store on local machine for download to device.",
            "Must specify a specific device [\"-d\" option].", "Default is to obtain the latest build for the",
            "given device, override with \"-b\" option.", BLANK]),
    ("-U", ["Update the firmware on device specified.", "Must specify a specific device [\"-d\" option].",
            "Default is to download the latest build for the", "given device, override with \"-b\" option or",
            "specify specific BIRD file using \"-f\" option."]),
    ("-J", ["Get a JWT containing the devices software features"]),
    ("-H or -h", ["Display extended usage information.", BLANK, BLANK]),
]))

PACKAGES = [("DEBUG_Updater", 0x1), ("DEBUG_History", 0x2), ("DEBUG_Attributes", 0x4), ("DEBUG_BirdFile", 0x8),
            ("DEBUG_Network", 0x10), ("DEBUG_ServerComm", 0x20), ("DEBUG_Network", 0x100),
            ("DEBUG_Network_SR", 0x200), ("DEBUG_Network_FIRM", 0x400), ("DEBUG_NXPSerial", 0x1000),
            ("DEBUG_NXPSerial_E", 0x2000), ("DEBUG_NXPSerial_SR", 0x4000), ("DEBUG_APP", 0x10000),
            ("DEBUG_iMXSerial", 0x10000000)]
GROUP_ENDS = {0x20, 0x400, 0x4000, 0x10000, 0x10000000}


def package_lines():
    out = []
    for name, value in PACKAGES:
        out.append(" " * 32 + name.ljust(20) + "0x%08X\n" % value)
        if value in GROUP_ENDS:
            out.append("\n")
    return "".join(out)


BLOCK_C = ("  Extended Parameters:\n" + entries([
    ("-e", ["echoing of bytes enabled during recovery.", BLANK]),
    ("-m", ["Attemps to use UEIBytes for faster loading"]),
    ("-l 'log message'", ["message to place in device history log"]),
    ("-k <filename>", ["log messages written into given filename", "Default:[APP.log]"]),
    ("-u <host:port>", ["The hostname and port of the update server", "Default: updates.dunvessa.com:80"]),
]) + "  Extended Commands:\n" + entries([
    ("-I", ["View stored device information.", "Must either use DISCOVER command [\"-D\"] or",
            "specify a specific device [\"-d\" option].", BLANK]),
    ("-OVERRIDE", ["Override the model checks for BIRD firmware files.",
                   "This option should only be used when authorized by", "Dunvessa development engineers.", BLANK]),
    ("-N", ["Get fingerprint from a device, requires -s", BLANK]),
    ("-X <BIT_MASK>", ["Bitmask for Logging"]),
]) + package_lines() + entries([("-C", ["Check the given BIRDFILE", BLANK, BLANK])]))

BLOCK_D = (" Sample usage:\n\n" + samples([
    ("-D", ["Discover all devices connected by either USB or TCPIP.",
            "Records the device information into the settings for that device.", BLANK]),
    ("-D -t USB", ["Discover all the devices connected by USB. Records the",
                   "device information into the settings for that device.", BLANK]),
    ("-D -t USB -d 0F5849A", ["Discover settings of the specific device (serial number 0x40F5849A)", BLANK]),
    ("-G -d 40F5849A", ["Get the latest firmware for the given device.",
                        "Downloads the firmware file into the updater specific device directory.", BLANK]),
    ("-U -d 40F5849A", ["Update the firmware on the specific device.",
                        "Without other options, this command will try to locate",
                        "the latest firmware version to be used for updating the device.", BLANK]),
    ("-G -d 40F5849A -b 99528558", ["Get the specified build's firmware for the given device.",
                                    "Downloads the firmware file into the updater's specific",
                                    "device directory with the build number as the filename.", BLANK]),
    ("-G -U -d 40F5849A", ["Get the latest firmware for the given device.",
                           "Downloads the firmware file into the updater specific",
                           "device directory. After download, update the firmware", "using the latest release.",
                           BLANK]),
    ("-U -t RECOVER -s /dev/serial", ["Update the firmware as described above, but uses the serial interface",
                                      "in communicating with the device to install the latest firmware.", BLANK]),
]) + " Sample usage for network discovery and updates:\n\n" + samples([
    ("-D -r D272031D", ["Discover all devices connected to the I2C Kelmarion network",
                        "of the given routing device D272031D.", BLANK]),
]) + "-G -U -d 2181F0EE -r D272031D\n" + " " * 31 + "Get and Update to the latest firmware for device 2181F0EE\n"
    + " " * 31 + "indirectly through routing device D272031D.\n\n\n")

SHORT = BLOCK_A
FULL = BLOCK_A + BLOCK_B + BLOCK_D
EXTENDED = BLOCK_A + BLOCK_B + BLOCK_C + BLOCK_D
