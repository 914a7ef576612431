# Sends the mail queued for dovrin's UUCP neighbours every 15 minutes where
# systemd is not running; under systemd, dovrin-batch-flush.timer does it
# (see dovrin-batch(8)). Change the first field to change how often.
*/15 * * * *	uucp	[ -d /run/systemd/system ] || [ ! -x /usr/sbin/dovrin-batch ] || /usr/sbin/dovrin-batch --flush
