"""tarvix: IO-Link communication."""
