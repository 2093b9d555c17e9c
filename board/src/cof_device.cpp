// The camera connection of the CoaXPress-over-Fibre boards.
