# fish completion for ulx_cpc: subcommands, their options, the values of -m, -fr, -dbg and -b,
# this machine's serial devices after -d, files where a file is asked for.

function __ulx_cpc_devices
    for d in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/ttyS*
        test -e $d; and echo $d
    end
end

set -l board info update bootloader se uart radiotest
set -l all $board ports probe
set -l levels CRITICAL FATAL ERROR WARN WARNING INFO DEBUG NOTSET
set -l speeds auto 9600 19200 38400 57600 115200 230400 460800 921600

complete -c ulx_cpc -f
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a info -d 'Print board information'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a update -d 'Install an application image'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a bootloader -d 'Install a bootloader container'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a se -d 'Install a secure-element image'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a uart -d 'Change the board\'s line speed'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a radiotest -d 'Start a radio test'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a ports -d 'List the serial ports'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -a probe -d 'Find what answers on each device'
complete -c ulx_cpc -n "not __fish_seen_subcommand_from $all" -l version -d 'Print the version'
complete -c ulx_cpc -s h -l help -d 'Print the options'

# Every subcommand's log and bridge options.
complete -c ulx_cpc -n "__fish_seen_subcommand_from $all" -o dbg -l debug -x -a "$levels" -d 'Log level'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $all" -o dbgo -l debug_filename -r -F -d 'Append the log to a file'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $all" -o dbgf -l debug_format -x -d 'Log record format'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $all" -l bridge-token-file -r -F -d 'File holding the bridge token'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $all" -l bridge-ca -r -F -d 'Certificates of a wss:// bridge'

# The board commands and probe.
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board probe" -s d -l device -x -a '(__ulx_cpc_devices)' -d 'The board\'s port'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board probe" -s b -l baudrate -x -a "$speeds" -d 'Line speed'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board probe" -s k -l key -x -d 'Binding key'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board probe" -l devices -r -F -d 'File of device names'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $all" -l json -d 'JSON output'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board" -l events -d 'JSON events, one per line'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board" -l link -x -a 'cpc ash hdlc auto' -d 'How the board is reached'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board" -l keys -r -F -d 'File of device keys'
complete -c ulx_cpc -n "__fish_seen_subcommand_from $board" -l jobs -x -d 'Boards run at once'
complete -c ulx_cpc -n "__fish_seen_subcommand_from update se bootloader" -F
complete -c ulx_cpc -n "__fish_seen_subcommand_from update se" -l chunk -x -a '16 32 48 64 80 96 112' -d 'Data bytes in each flash write'
complete -c ulx_cpc -n "__fish_seen_subcommand_from bootloader" -l force -d 'Write a container that does not match the board'
complete -c ulx_cpc -n "__fish_seen_subcommand_from probe" -l recover -d 'Bring a board back to CPC'
complete -c ulx_cpc -n "__fish_seen_subcommand_from ports" -s d -l host -x -d 'The bridge whose ports to list'

# radiotest.
complete -c ulx_cpc -n "__fish_seen_subcommand_from radiotest" -s m -l mode -x -a 'CARRIER PN9 B10 PKG MODEM' -d 'Radio test mode'
complete -c ulx_cpc -n "__fish_seen_subcommand_from radiotest" -o fr -l freq -x -a 'ZIGBEE 2P4GHZ_ANTDIV_COEX 2P4GHZ_COEX 2P4GHZ_ANTDIV 2P4GHZ BLE_CODED_500KBPS BLE_CODED_125KBPS BLE_2MBPS BLE_1MBPS' -d 'Band'
complete -c ulx_cpc -n "__fish_seen_subcommand_from radiotest" -s c -l channel -x -d 'Channel (0-255)'
complete -c ulx_cpc -n "__fish_seen_subcommand_from radiotest" -s p -l power -x -d 'Power (0-255)'
complete -c ulx_cpc -n "__fish_seen_subcommand_from radiotest" -s t -l timeout -x -d 'Duration in ms'
