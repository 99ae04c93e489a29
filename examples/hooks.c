/* hooks.c: functions that the driver calls on an object. */

/*
 * Description: Called once when the object is created.
 *              The argument is the object's creator.
 */
public void create(object creator)
{
    setup(creator);
}

/*
 * Description: Called when a player enters the room; returns 1 to let
 *              the player in, 0 to refuse.
 */
public int enter(object player)
{
    return 1;
}
